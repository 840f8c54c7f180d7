/*
 * Turns embedded weight files into byte views, either by scanning one family's records for an
 * exact path or by indexing a table directly. An unknown path is an ordinary Failure for the
 * caller to handle, while a bad index or family is a fault.
 */
#include "models/catalogue.hpp"

#include "support/fault.hpp"
#include "models/catalogue_data.hpp"

namespace korvex::models {
namespace {

const CatalogueFamilyData& family_data(ModelFamily family) {
    switch (family) {
        case ModelFamily::permutation:
            return permutation_catalogue;
        case ModelFamily::clifford:
            return clifford_catalogue;
        case ModelFamily::pauli_network:
            return pauli_network_catalogue;
    }
    // Each enumerator returns above, so this is reached only by a value cast from outside the
    // enum.
    raise_fault("unknown model family");
}

WeightBlob blob_of(const CatalogueRecord& record) {
    // The span's length is end minus begin, so end lies one past the last byte; no bytes are
    // copied.
    return {reinterpret_cast<const std::byte*>(record.begin), static_cast<std::size_t>(record.end - record.begin)};
}

}  // namespace

std::string weight_path(std::string_view models_path, std::string_view model_name) {
    std::string path;
    // 13 is the slash plus the 12 characters of ".safetensors", so the appends need no
    // reallocation.
    path.reserve(models_path.size() + model_name.size() + 13);
    path.append(models_path).append("/").append(model_name).append(".safetensors");
    return path;
}

Result<WeightBlob> find_weight_blob(ModelFamily family, std::string_view path) {
    const CatalogueFamilyData& data = family_data(family);
    for (std::size_t i = 0; i < data.count; ++i) {
        if (path == data.records[i].path) return blob_of(data.records[i]);
    }
    return Failure{"Model not found: " + std::string(path)};
}

std::size_t linear_function_blob_count() { return linear_function_catalogue.count; }

WeightBlob linear_function_blob(std::size_t index) {
    expect(index < linear_function_catalogue.count, "linear-function weight set index out of range");
    return blob_of(linear_function_catalogue.records[index]);
}

WeightBlob routing_policy_blob() {
    expect(routing_catalogue.count == 1, "the routing policy file is missing from the catalogue");
    return blob_of(routing_catalogue.records[0]);
}

}  // namespace korvex::models
