#pragma once
/// The embedded weight files as the build lays them out: one record per file,
/// naming its byte range in the module's read-only data. The tables are
/// generated from models/catalogue.json by tools/build_weights.py.

#include <cstddef>

namespace korvex::models {

/// One embedded file: its catalogue path (or name, for position-addressed families) and bytes.
struct CatalogueRecord {
    const char* path;
    const unsigned char* begin;
    const unsigned char* end;
};

/// The records of one family, in catalogue order.
struct CatalogueFamilyData {
    const CatalogueRecord* records;
    std::size_t count;
};

extern const CatalogueFamilyData permutation_catalogue;
extern const CatalogueFamilyData clifford_catalogue;
extern const CatalogueFamilyData pauli_network_catalogue;
extern const CatalogueFamilyData linear_function_catalogue;
extern const CatalogueFamilyData routing_catalogue;

}  // namespace korvex::models
