/*
 * Checks the router from its public calls: hand-made cases pin down the driver's results and
 * failures, and randomized cases simulate the routed circuit against its input. Cases that need a
 * swap and must complete use the greedy policy; those that fail early or need no swap can use the
 * module's own. A randomized case draws a coupling map, builds a device, draws a circuit, calls
 * one of the two entry points, and then passes the result through a shape check before a
 * simulation. One seeded generator feeds all of those draws, so a seed fixes the sequence and
 * adding a draw changes the cases after it.
 */
#include "routing/routing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <complex>
#include <map>
#include <numeric>
#include <sstream>
#include <string>

#include "routing/policy.hpp"
#include "routing/test_support.hpp"
#include "support/fault.hpp"
#include "support/random.hpp"

namespace korvex::routing {
namespace {

using testing::greedy_policy;
using testing::make_device;

// The simulators give only these three codes a fixed meaning. Another code gets a pseudo-random
// unitary in the state-vector check and is rejected by the linear one.
constexpr std::uint64_t cx_code = 0, swap_code = 1, cz_code = 2;

// With the default settings, leading swaps fold into the start layout in transpile but not in
// route; several expected gate lists below depend on that difference.
const RouterSettings settings{};
const std::vector<std::uint64_t> identity3 = {0, 1, 2};

HostGate host(std::uint64_t code, std::uint64_t q0, std::uint64_t q1) { return HostGate{code, {q0, q1}}; }

// The default of 1000 seconds leaves the counts to end the search; a test of the time limit passes
// its own value.
TranspileOptions options(std::uint64_t runs, std::uint64_t inner_its, std::uint64_t its, std::uint64_t shots,
                         IndexLists layout, std::uint64_t max_seconds = 1000) {
    return TranspileOptions{runs, inner_its, its, shots, std::move(layout), max_seconds};
}

// Each gate is followed by a space, the last one included, so expected strings must end with a
// space too. Operands print in stored order, which makes a reversed pair visible.
std::string describe(const std::vector<HostGate>& gates) {
    std::ostringstream text;
    for (const HostGate& g : gates) text << g.code << "(" << g.qubits.first << "," << g.qubits.second << ") ";
    return text.str();
}

// ---------------------------------------------------------------------------
// Driver edge cases, through the module's own policy wherever no swap is needed.

TEST(Route, NoRunsGivesTheEmptyResult) {
    const Device device = make_device({{0, 1}, {1, 2}}, 3);
    // The circuit has a gate, yet the expected result is a success with an empty gate list: zero
    // runs means nothing was routed, not that routing failed.
    const auto result = route(settings, {host(cx_code, 0, 1)}, 0, device);
    ASSERT_TRUE(result.ok());
    EXPECT_TRUE(result.value().gates.empty());
    EXPECT_EQ(result.value().start, identity3);
    EXPECT_EQ(result.value().phys_to_log, identity3);
    EXPECT_EQ(result.value().log_to_phys, identity3);
}

TEST(Route, CircuitThatCancelsGivesNoGatesAndIdentityLayouts) {
    const Device device = make_device({{0, 1}, {1, 2}}, 3);
    // The two cz gates name their qubits in opposite order, so cancelling them relies on cz being
    // symmetric. Only once they are gone do the outer cx gates become neighbours and cancel as
    // well.
    const auto result = route(settings, {host(cx_code, 0, 1), host(cz_code, 2, 1), host(cz_code, 1, 2),
                                         host(cx_code, 0, 1)}, 3, device);
    ASSERT_TRUE(result.ok());
    EXPECT_TRUE(result.value().gates.empty());
    EXPECT_EQ(result.value().log_to_phys, identity3);
}

TEST(Route, CoupledCircuitKeepsItsGatesWithTheModulePolicy) {
    const Device device = make_device({{0, 1}, {1, 2}}, 3);
    // Each gate already sits on a coupled pair in the trivial layout, so no swap has to be
    // inserted. The final swap belongs to the input and must come out as a gate, and cx must keep
    // its direction (1,0) although the edge is listed as (0,1).
    const auto result = route(settings, {host(cx_code, 1, 0), host(12, 1, 2), host(swap_code, 0, 1)}, 2, device);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(describe(result.value().gates), "0(1,0) 12(1,2) 1(0,1) ");
}

TEST(Route, RunsStoppedByTheStepCapFailTheCall) {
    // A policy that always picks slot 15, empty while fewer than sixteen
    // candidates exist, never inserts a swap.
    std::vector<float> b2(policy_slot_count, 0.0f);
    // All other parameters are zero, so the features have no influence and this one bias decides
    // the choice at each step.
    b2[15] = 1.0f;
    const RoutingPolicy stuck(std::vector<float>(policy_hidden_count, 0.0f),
                              std::vector<float>(policy_feature_count * policy_hidden_count, 0.0f),
                              std::vector<float>(policy_hidden_count * policy_slot_count, 0.0f), b2);
    RouterSettings capped;
    // The low cap makes the stuck runs end at once; the default would let each take 200,000,000
    // steps.
    capped.max_steps = 100;
    const Device device = make_device({{0, 1}, {1, 2}}, 3);
    const std::vector<HostGate> circuit = {host(cx_code, 0, 1), host(cx_code, 0, 2)};
    const auto routed = route(capped, circuit, 2, device, stuck);
    ASSERT_FALSE(routed.ok());
    EXPECT_EQ(routed.failure().message,
              "Routing could not complete the circuit: every run reached its limit of 100 steps with gates left "
              "unrouted");
    EXPECT_FALSE(transpile(capped, circuit, options(2, 2, 1, 1, {identity3}), device, stuck).ok());
    // The same circuit completes once swaps are inserted.
    EXPECT_TRUE(route(capped, circuit, 2, device, greedy_policy()).ok());
}

TEST(Route, FirstResultIsTakenEvenAtTheWorstScore) {
    // An error rate far above 1 saturates "noise" at 2^64 - 1, so the score
    // [max, 1] is worse than the starting [max]: the run must still be taken.
    Device device = make_device({{0, 1}}, 2, {"noise", "n_cnots"});
    // The key is the ordered pair the gate uses, so the huge rate does reach the score.
    device.err_map[{0, 1}] = 1e30;
    const auto routed = route(settings, {host(cx_code, 0, 1)}, 2, device);
    ASSERT_TRUE(routed.ok());
    EXPECT_EQ(describe(routed.value().gates), "0(0,1) ");
    const auto transpiled = transpile(settings, {host(cx_code, 0, 1)}, options(2, 2, 1, 1, {{0, 1}}), device);
    ASSERT_TRUE(transpiled.ok());
    EXPECT_EQ(describe(transpiled.value().gates), "0(0,1) ");
}

TEST(Route, MisspelledMetricFailsAfterTheRunsWithThreadPanicked) {
    // The first name is valid and the second is not, so the fault has to come from looking up the
    // later metric.
    Device device = make_device({{0, 1}}, 2, {"n_cnots", "n_cnot"});
    ::testing::internal::CaptureStderr();
    try {
        route(settings, {host(cx_code, 0, 1)}, 3, device);
        ADD_FAILURE() << "expected a fault";
    } catch (const InternalFault& fault) {
        // The caller sees only this generic text; the actual cause goes to standard error from the
        // runs, which is why the stream is captured and searched below.
        EXPECT_STREQ(fault.what(), "Thread panicked");
    }
    const std::string reports = ::testing::internal::GetCapturedStderr();
    // One report per run, each with its source location.
    std::size_t count = 0;
    // The search restarts one character past each hit, so it moves on to the next report and ends
    // at npos.
    for (std::size_t at = reports.find("This should be impossible"); at != std::string::npos;
         at = reports.find("This should be impossible", at + 1)) {
        ++count;
    }
    // Three runs were requested, so three reports show that one failing run does not keep the
    // others from executing and reporting.
    EXPECT_EQ(count, 3u) << reports;
    EXPECT_NE(reports.find("metrics.cpp:"), std::string::npos) << reports;
}

TEST(Route, CouplingEdgeBeyondTheQubitCountFaultsBeforeRouting) {
    Device device = make_device({{0, 1}, {1, 2}}, 3);
    // Valid qubits are 0 to 2. The edge is added after the device is built, so the distance table
    // still covers three qubits and only the coupling map is out of range.
    device.coupling_map.push_back({0, 3});
    EXPECT_THROW(route(settings, {host(cx_code, 0, 2)}, 1, device), InternalFault);
}

TEST(Transpile, ZeroCountsGiveTheEmptyResult) {
    const Device device = make_device({{0, 1}, {1, 2}}, 3);
    // Each option set zeroes a different one of the four counts and leaves the others at 1, so a
    // count that is not honoured shows up by itself.
    for (const TranspileOptions& o : {options(0, 1, 1, 1, {identity3}), options(1, 0, 1, 1, {identity3}),
                                      options(1, 1, 0, 1, {identity3}), options(1, 1, 1, 0, {identity3})}) {
        const auto result = transpile(settings, {host(cx_code, 0, 1)}, o, device);
        ASSERT_TRUE(result.ok());
        EXPECT_TRUE(result.value().gates.empty());
        EXPECT_EQ(result.value().start, identity3);
        EXPECT_EQ(result.value().log_to_phys, identity3);
    }
    // Without runs no layout is ever taken, whatever layout the caller gives.
    const auto result = transpile(settings, {host(cx_code, 0, 1)}, options(0, 2, 1, 1, {{2, 0, 1}}), device);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.value().start, identity3);
    EXPECT_EQ(result.value().phys_to_log, identity3);
    EXPECT_EQ(result.value().log_to_phys, identity3);
}

TEST(Transpile, MoreShotsThanLayoutsFaultsEvenAfterAResult) {
    const Device device = make_device({{0, 1}, {1, 2}}, 3);
    // The first shot has a layout and can produce a result; the second asks for a layout that was
    // not given. The call must fault instead of returning what the first shot found.
    EXPECT_THROW(transpile(settings, {host(cx_code, 0, 1)}, options(1, 1, 1, 2, {identity3}), device),
                 InternalFault);
    // Here the count matches, but the layout lists two qubits for a three-qubit device.
    EXPECT_THROW(transpile(settings, {host(cx_code, 0, 1)}, options(1, 1, 1, 1, {{0, 1}}), device), InternalFault);
}

TEST(Transpile, ZeroSecondsStopsAfterTheFirstPass) {
    // A million passes would take minutes; the limit ends the call after one.
    const Device device = make_device({{0, 1}, {1, 2}}, 3);
    // The limit of 0 seconds has already run out when the first pass ends, yet the call must still
    // return that pass's result, so the clock cannot be tested before the first pass.
    const auto result = transpile(settings, {host(cx_code, 0, 2)}, options(1, 1000000, 1, 1, {identity3}, 0), device,
                                  greedy_policy());
    ASSERT_TRUE(result.ok());
    // Qubits 0 and 2 are not coupled, so a swap is needed before the only cx. Being a leading
    // swap, it is folded into the start layout, leaving one gate instead of two.
    EXPECT_EQ(result.value().gates.size(), 1u);
}

TEST(Transpile, CircuitOfAbsorbedSwapsIsReportedThroughItsLayouts) {
    // Both swaps fold into the start layout: no gates remain, and the layouts
    // alone carry the permutation (an empty run result must not be dropped).
    const Device device = make_device({{0, 1}, {1, 2}}, 3);
    const auto result = transpile(settings, {host(swap_code, 0, 1), host(swap_code, 1, 2)},
                                  options(2, 1, 1, 1, {identity3}), device);
    ASSERT_TRUE(result.ok());
    EXPECT_TRUE(result.value().gates.empty());
    // Circuit qubit i ends on the physical qubit that held the state of qubit
    // perm(i) at the start: start[log_to_phys[i]] is where qubit i's final state began.
    const RoutedCircuit& r = result.value();
    std::vector<std::uint64_t> origin(3);
    // Going through both layouts makes the check independent of which start layout the search
    // settles on; either one alone may differ between correct results.
    for (std::uint64_t i = 0; i < 3; ++i) origin[i] = r.start[r.log_to_phys[i]];
    // Swap(0, 1) then Swap(1, 2): qubit 0 ends with the state of 1, 1 with 2, 2 with 0.
    EXPECT_EQ(origin, (std::vector<std::uint64_t>{1, 2, 0}));
}

// The named text holds the gate's index in the input, its code and its qubits in the caller's
// order, as the failure message is expected to print them.
struct UnroutableCase {
    std::string label;
    std::vector<QubitPair> edges;
    std::uint64_t num_qubits;
    std::vector<HostGate> circuit;
    std::string named;
};

TEST(Unroutable, FailsAtOnceNamingTheGate) {
    // The module's policy never finishes a circuit that needs swaps yet, so a
    // run here would take minutes: these must fail before any routing.
    const std::vector<UnroutableCase> cases = {
        {"components", {{0, 1}, {2, 3}}, 4, {host(cx_code, 0, 1), host(cz_code, 1, 3)}, "gate 1 (code 2 on qubits (1, 3))"},
        {"isolated qubit", {{0, 1}}, 3, {host(10, 2, 1)}, "gate 0 (code 10 on qubits (2, 1))"},
        {"no edges", {}, 2, {host(swap_code, 0, 1)}, "gate 0 (code 1 on qubits (0, 1))"},
        {"fence across", {{0, 1}, {2, 3}}, 4, {host(cx_code, 0, 1), host(6, 0, 2)}, "gate 1 (code 6 on qubits (0, 2))"},
    };
    // In the two cases with a routable first gate the expected index is 1, which shows that the
    // check goes on past good gates and reports the offending one.
    for (const UnroutableCase& c : cases) {
        const Device device = make_device(c.edges, c.num_qubits);
        const auto routed = route(settings, c.circuit, 2, device);
        ASSERT_FALSE(routed.ok()) << c.label;
        EXPECT_NE(routed.failure().message.find("Cannot route " + c.named), std::string::npos)
            << c.label << ": " << routed.failure().message;
        // Unlike route, transpile has to be given a start layout. The trivial one places the
        // qubits as route does, so both calls must name the same gate.
        std::vector<std::uint64_t> trivial(c.num_qubits);
        std::iota(trivial.begin(), trivial.end(), std::uint64_t{0});
        const auto transpiled = transpile(settings, c.circuit, options(2, 2, 1, 1, {trivial}), device);
        ASSERT_FALSE(transpiled.ok()) << c.label;
        EXPECT_NE(transpiled.failure().message.find(c.named), std::string::npos) << c.label;
    }
}

TEST(Unroutable, TranspileChecksEveryStartLayoutFirst) {
    // Qubits 0 and 1 share a component under the first layout only.
    const Device device = make_device({{0, 1}, {2, 3}}, 4);
    // The second layout exchanges places 1 and 2, which puts circuit qubits 0 and 1 on physical
    // qubits 0 and 2, in separate components. Layout 0 alone would succeed, so the failure shows
    // that later layouts are checked as well.
    const auto result = transpile(settings, {host(cx_code, 0, 1)},
                                  options(1, 1, 1, 2, {{0, 1, 2, 3}, {0, 2, 1, 3}}), device);
    ASSERT_FALSE(result.ok());
    EXPECT_NE(result.failure().message.find("in start layout 1"), std::string::npos) << result.failure().message;
}

// ---------------------------------------------------------------------------
// Equivalence of routed circuits with their input, by independent simulation.

using Edges = std::vector<QubitPair>;

Edges line(std::uint64_t n) {
    Edges edges;
    // Comparing q + 1 with n, rather than q with n - 1, keeps the unsigned arithmetic from
    // wrapping at n = 0; sizes 0 and 1 give no edges.
    for (std::uint64_t q = 0; q + 1 < n; ++q) edges.push_back({q, q + 1});
    return edges;
}

// Needs n of at least 3: at 2 the closing edge would repeat the line's only edge in reverse, and
// at 0 the value n - 1 would wrap.
Edges ring(std::uint64_t n) {
    Edges edges = line(n);
    edges.push_back({n - 1, 0});
    return edges;
}

// Qubits are numbered row by row, and each one links only to its right and lower neighbour, so an
// edge appears once. A 2 by 3 grid gets 4 horizontal and 3 vertical edges.
Edges grid(std::uint64_t rows, std::uint64_t columns) {
    Edges edges;
    for (std::uint64_t r = 0; r < rows; ++r) {
        for (std::uint64_t c = 0; c < columns; ++c) {
            if (c + 1 < columns) edges.push_back({r * columns + c, r * columns + c + 1});
            if (r + 1 < rows) edges.push_back({r * columns + c, (r + 1) * columns + c});
        }
    }
    return edges;
}

// The first eleven qubits of the 27-qubit heavy-hex map: a connected fragment.
Edges heavy_hex_11() {
    Edges edges;
    for (const auto& [a, b] : testing::heavy_hex_27()) {
        if (a < 11 && b < 11) edges.push_back({a, b});
    }
    return edges;
}

std::vector<std::uint64_t> random_permutation(std::uint64_t n, RandomGenerator& random) {
    std::vector<std::uint64_t> p(n);
    std::iota(p.begin(), p.end(), std::uint64_t{0});
    // Fisher-Yates shuffle: i is compared and then decremented, so the body sees n - 1 down to 1.
    // The bound i + 1 lets an element stay where it is, which a uniform shuffle needs.
    for (std::uint64_t i = n; i-- > 1;) std::swap(p[i], p[random.below(i + 1)]);
    return p;
}

// Edges use qubits 0 to n - 1; the family name serves only the failure text.
struct Map {
    std::string family;
    Edges edges;
    std::uint64_t n;
};

// A connected coupling map of one of four families, its qubits renamed, its
// edges reordered and randomly oriented, sometimes with a duplicate edge.
Map random_map(RandomGenerator& random, std::uint64_t max_qubits) {
    Map map;
    // Redraws until the map fits. Lines and rings are drawn within the limit, but a grid can reach
    // 3 by 4, so with a limit of 11 its 12 qubits are rejected. The limit must be at least 3 for
    // the ring's draw to have a nonempty range.
    for (;;) {
        switch (random.below(4)) {
            case 0: map.n = 2 + random.below(max_qubits - 1); map.edges = line(map.n); map.family = "line"; break;
            case 1: map.n = 3 + random.below(max_qubits - 2); map.edges = ring(map.n); map.family = "ring"; break;
            case 2: {
                const std::uint64_t rows = 2 + random.below(2), columns = 2 + random.below(3);
                map.n = rows * columns;
                map.edges = grid(rows, columns);
                map.family = "grid";
                break;
            }
            default:
                if (max_qubits >= 27) {
                    map.n = 27;
                    map.edges = testing::heavy_hex_27();
                } else {
                    map.n = 11;
                    map.edges = heavy_hex_11();
                }
                map.family = "heavy-hex";
        }
        if (map.n <= max_qubits) break;
    }
    const std::vector<std::uint64_t> rename = random_permutation(map.n, random);
    // The relabelling keeps the map connected but removes any link between a qubit's number and
    // its position, and the random flips keep the router from relying on edge direction.
    for (auto& [a, b] : map.edges) {
        a = rename[a];
        b = rename[b];
        if (random.coin()) std::swap(a, b);
    }
    for (std::uint64_t i = map.edges.size(); i-- > 1;) std::swap(map.edges[i], map.edges[random.below(i + 1)]);
    // One map in four repeats an edge. The copy is made after relabelling, so it matches an
    // existing edge exactly, orientation included.
    if (random.below(4) == 0) map.edges.push_back(map.edges[random.below(map.edges.size())]);
    return map;
}

std::vector<HostGate> random_circuit(RandomGenerator& random, std::uint64_t n, std::uint64_t length,
                                     const std::vector<std::uint64_t>& codes) {
    std::vector<HostGate> circuit;
    for (std::uint64_t i = 0; i < length; ++i) {
        const std::uint64_t a = random.below(n);
        // Draws from n - 1 values and steps over a, so the two qubits differ and all partners are
        // equally likely. With n = 5 and a = 2, draws 0, 1, 2, 3 become 0, 1, 3, 4. Needs n of at
        // least 2.
        std::uint64_t b = random.below(n - 1);
        if (b >= a) ++b;
        circuit.push_back(host(codes[random.below(codes.size())], a, b));
        // Repeats make the cancellation and merge rules fire.
        if (random.below(5) == 0) circuit.push_back(circuit.back());
    }
    return circuit;
}

// After sorting, a duplicate or gap shows as a value that differs from its index: {0, 0, 2} fails
// at index 1. The size test catches a list such as {0, 1} for n = 3, which passes the loop.
bool is_permutation_of(const std::vector<std::uint64_t>& values, std::uint64_t n) {
    std::vector<std::uint64_t> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    for (std::uint64_t i = 0; i < sorted.size(); ++i) {
        if (sorted[i] != i) return false;
    }
    return sorted.size() == n;
}

// Layout and coupling checks common to both checkers; empty when all hold.
std::string check_shape(const RoutedCircuit& r, const Device& device) {
    const std::uint64_t n = device.num_qubits;
    // Must come first: the inverse check below and both simulators use these values as indices,
    // which stay in range only for permutations of n entries.
    if (!is_permutation_of(r.start, n) || !is_permutation_of(r.log_to_phys, n) || !is_permutation_of(r.phys_to_log, n)) {
        return "layouts are not permutations";
    }
    for (std::uint64_t i = 0; i < n; ++i) {
        if (r.phys_to_log[r.log_to_phys[i]] != i) return "phys_to_log is not the inverse of log_to_phys";
    }
    for (const HostGate& g : r.gates) {
        // Routed gates name physical qubits, and coupled ones are at distance 1. The marker for
        // unconnected pairs is far above 2, so it is caught here too.
        if (device.dists[g.qubits.first][g.qubits.second] >= 2) return "gate on an uncoupled pair: " + describe({g});
    }
    return "";
}

// Cx/Swap circuits are linear reversible maps over GF(2): row i holds the
// parity of input qubits that qubit i carries. The routed circuit, started
// with circuit qubit start[p] on physical qubit p, must leave on physical
// qubit log_to_phys[i] the parity the input circuit leaves on qubit i.
std::string check_linear(const std::vector<HostGate>& circuit, const RoutedCircuit& r, std::uint64_t n) {
    // A row is one 64-bit mask with a bit per input qubit, so n may not exceed 64; the callers
    // stay at 27 or below.
    std::vector<std::uint64_t> expected(n), actual(n);
    const auto apply = [](std::vector<std::uint64_t>& rows, const HostGate& g) {
        const auto [a, b] = g.qubits;
        if (g.code == cx_code) {
            // A cx adds the control's parity to the target. From the identity, cx(0, 1) turns row
            // 1 from binary 10 into 11, meaning qubit 1 now carries the parity of inputs 0 and 1.
            rows[b] ^= rows[a];
        } else if (g.code == swap_code) {
            std::swap(rows[a], rows[b]);
        } else {
            // Skipping an unknown gate would make the comparison meaningless, so a code the parity
            // model cannot express stops the test.
            throw std::logic_error("not a linear gate: " + std::to_string(g.code));
        }
    };
    for (std::uint64_t i = 0; i < n; ++i) expected[i] = std::uint64_t{1} << i;
    for (const HostGate& g : circuit) apply(expected, g);
    for (std::uint64_t p = 0; p < n; ++p) actual[p] = std::uint64_t{1} << r.start[p];
    for (const HostGate& g : r.gates) apply(actual, g);
    for (std::uint64_t i = 0; i < n; ++i) {
        if (actual[r.log_to_phys[i]] != expected[i]) return "linear map differs on qubit " + std::to_string(i);
    }
    return "";
}

using Amplitude = std::complex<double>;
using Matrix4 = std::array<std::array<Amplitude, 4>, 4>;

// A fixed random unitary per Other code (Gram-Schmidt on random columns): no
// symmetry between its two qubits, and not its own inverse.
const Matrix4& other_unitary(std::uint64_t code) {
    // Cached across cases. Inserting into a std::map leaves references to its elements valid, so a
    // returned matrix can be held while others are added.
    static std::map<std::uint64_t, Matrix4> unitaries;
    auto found = unitaries.find(code);
    if (found != unitaries.end()) return found->second;
    // The seed depends on the code alone, so the input and routed circuits see the same matrix
    // whatever order codes are first met in.
    RandomGenerator random(1000 + code);
    Matrix4 m;
    for (int c = 0; c < 4; ++c) {
        std::array<Amplitude, 4> column;
        for (auto& v : column) v = Amplitude(random.uniform_double() - 0.5, random.uniform_double() - 0.5);
        for (int k = 0; k < c; ++k) {
            Amplitude dot = 0;
            // The inner product is taken with the already reduced column, as in modified
            // Gram-Schmidt, and conjugates the earlier column; without the conjugate, complex
            // columns would not end up orthogonal.
            for (int r = 0; r < 4; ++r) dot += std::conj(m[r][k]) * column[r];
            for (int r = 0; r < 4; ++r) column[r] -= dot * m[r][k];
        }
        double norm = 0;
        for (auto& v : column) norm += std::norm(v);
        for (int r = 0; r < 4; ++r) m[r][c] = column[r] / std::sqrt(norm);
    }
    return unitaries.emplace(code, m).first->second;
}

Matrix4 gate_matrix(std::uint64_t code) {
    Matrix4 m{};
    // Basis index: 2 * (bit of q0) + (bit of q1).
    switch (code) {
        // The first qubit is the control and the high bit of the index, so cx exchanges basis
        // states 2 and 3 and leaves 0 and 1 alone.
        case cx_code: m[0][0] = m[1][1] = m[2][3] = m[3][2] = 1; return m;
        case swap_code: m[0][0] = m[1][2] = m[2][1] = m[3][3] = 1; return m;
        case cz_code: m[0][0] = m[1][1] = m[2][2] = 1; m[3][3] = -1; return m;
        default: return other_unitary(code);
    }
}

void apply_gate(std::vector<Amplitude>& state, const HostGate& g) {
    const Matrix4 m = gate_matrix(g.code);
    const std::uint64_t high = std::uint64_t{1} << g.qubits.first, low = std::uint64_t{1} << g.qubits.second;
    for (std::uint64_t x = 0; x < state.size(); ++x) {
        // Each group of four amplitudes is handled once, from its member with both gate bits
        // clear; otherwise the gate would be applied to the same group repeatedly.
        if (x & (high | low)) continue;
        // The order must match the matrix basis, with the first qubit as the high bit. For a gate
        // on (2, 0), x = 2 gives the indices 2, 3, 6, 7.
        const std::array<std::uint64_t, 4> index = {x, x | low, x | high, x | high | low};
        std::array<Amplitude, 4> in, out{};
        // All four inputs are copied before anything is written back, since each output depends on
        // all of them.
        for (int k = 0; k < 4; ++k) in[k] = state[index[k]];
        for (int r = 0; r < 4; ++r) {
            for (int k = 0; k < 4; ++k) out[r] += m[r][k] * in[k];
        }
        for (int k = 0; k < 4; ++k) state[index[k]] = out[k];
    }
}

// Moves each circuit qubit i to bit position[i].
std::vector<Amplitude> place(const std::vector<Amplitude>& state, const std::vector<std::uint64_t>& position) {
    std::vector<Amplitude> placed(state.size());
    for (std::uint64_t x = 0; x < state.size(); ++x) {
        std::uint64_t y = 0;
        // With position {1, 2, 0}, x = 1 has only qubit 0 set and moves to y = 2. Because position
        // is a permutation, each entry of the result is written exactly once.
        for (std::uint64_t i = 0; i < position.size(); ++i) y |= ((x >> i) & 1) << position[i];
        placed[y] = state[x];
    }
    return placed;
}

// Full state-vector equivalence on a random input state: the invariant every
// rule of the output DAG keeps (cancelling self-inverse pairs, pushing a gate
// through a swap of its qubits, rewriting Cx after a swap, folding leading
// swaps into the start layout), for any matrices of the Other gates.
std::string check_state(const std::vector<HostGate>& circuit, const RoutedCircuit& r, std::uint64_t n,
                        RandomGenerator& random) {
    // The vector holds 2^n amplitudes, 2048 at the 11 qubits the mixed cases allow, which is why
    // they use smaller maps than the linear ones.
    std::vector<Amplitude> input(std::size_t{1} << n);
    for (auto& v : input) v = Amplitude(random.uniform_double() - 0.5, random.uniform_double() - 0.5);
    std::vector<Amplitude> expected = input;
    for (const HostGate& g : circuit) apply_gate(expected, g);
    // The start layout gives the circuit qubit on each physical qubit, while place wants the
    // reverse, so it is inverted first: {2, 0, 1} becomes {1, 2, 0}. The final layout below
    // already runs from circuit to physical qubit and is used as it is.
    std::vector<Amplitude> actual = place(input, argsort(r.start));
    for (const HostGate& g : r.gates) apply_gate(actual, g);
    const std::vector<Amplitude> wanted = place(expected, r.log_to_phys);
    double error = 0;
    for (std::uint64_t y = 0; y < actual.size(); ++y) error = std::max(error, std::abs(actual[y] - wanted[y]));
    // The tolerance covers rounding only. Amplitudes are compared directly, so even a global phase
    // difference counts as an error.
    return error < 1e-9 ? "" : "state differs by " + std::to_string(error);
}

// Includes an empty ranking, where no metric tells the runs apart; the result must be equivalent
// even then.
const std::vector<std::vector<std::string>> metric_choices = {
    {"n_cnots"}, {"layers", "n_cnots"}, {"noise"}, {}, {"N_GATES", "cnot_layers"}};

void run_equivalence_cases(std::uint64_t seed, int cases, std::uint64_t max_qubits, bool linear_only) {
    RandomGenerator random(seed);
    const RoutingPolicy policy = greedy_policy();
    // Listing cx twice makes it two thirds of the linear draws, so that swaps do not dominate the
    // circuits.
    const std::vector<std::uint64_t> codes =
        linear_only ? std::vector<std::uint64_t>{cx_code, cx_code, swap_code}
                    : std::vector<std::uint64_t>{cx_code, cz_code, swap_code, 10, 11};
    for (int c = 0; c < cases; ++c) {
        const Map map = random_map(random, max_qubits);
        Device device = make_device(map.edges, map.n, metric_choices[random.below(metric_choices.size())]);
        // Rates run from 0 to 0.04 and are set for the listed orientation. A repeated edge
        // overwrites its earlier rate.
        for (const auto& [a, b] : map.edges) device.err_map[{a, b}] = 0.01 * static_cast<double>(random.below(5));
        const std::vector<HostGate> circuit = random_circuit(random, map.n, 1 + random.below(30), codes);
        const bool use_transpile = random.coin();
        // A placeholder, replaced in both branches below.
        Result<RoutedCircuit> result = Failure{""};
        std::string call;
        if (use_transpile) {
            IndexLists layouts;
            const std::uint64_t shots = 1 + random.below(3);
            for (std::uint64_t s = 0; s < shots; ++s) layouts.push_back(random_permutation(map.n, random));
            const TranspileOptions o = options(1 + random.below(3), 1 + random.below(4), 1 + random.below(2), shots,
                                               layouts);
            call = "transpile runs " + std::to_string(o.runs) + " inner_its " + std::to_string(o.inner_its) +
                   " its " + std::to_string(o.its) + " shots " + std::to_string(o.shots);
            result = transpile(settings, circuit, o, device, policy);
        } else {
            call = "route";
            result = route(settings, circuit, 1 + random.below(3), device, policy);
        }
        // Built before the assertions so that a failure prints the call, the map and the whole
        // input circuit.
        const std::string context = "case " + std::to_string(c) + " " + call + " on " + map.family + " of " +
                                    std::to_string(map.n) + " qubits, circuit " + describe(circuit);
        ASSERT_TRUE(result.ok()) << context << ": " << result.failure().message;
        const RoutedCircuit& routed = result.value();
        std::string problem = check_shape(routed, device);
        if (problem.empty()) {
            // Runs only after the shape check has passed, because the simulators index by the
            // layouts without checking them.
            problem = linear_only ? check_linear(circuit, routed, map.n) : check_state(circuit, routed, map.n, random);
        }
        ASSERT_EQ(problem, "") << context << "\nrouted " << describe(routed.gates);
    }
}

TEST(Equivalence, LinearCircuitsKeepTheirGf2MapOnEveryFamily) { run_equivalence_cases(11, 300, 27, true); }

TEST(Equivalence, MixedCircuitsKeepTheirStateVectorAction) { run_equivalence_cases(12, 300, 11, false); }

}  // namespace
}  // namespace korvex::routing
