/// _routing_probe: the routing engine's own episode, stepped from Python, for
/// the training package. The trainer reads each step's features, candidate
/// edges and lookahead layers, picks a slot (its expert's or its network's)
/// and applies it; the same code then runs whole episodes and `route` on a
/// weight file given as bytes, so a candidate policy is judged by the engine
/// that will embed it. Built from the module's sources, never part of it.

#include "probe_binding.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "models/catalogue.hpp"
#include "routing/env.hpp"
#include "routing/policy.hpp"
#include "routing/routing.hpp"
#include "routing/test_support.hpp"
#include "routing_teacher.hpp"
#include "support/random.hpp"

namespace {

using namespace korvex;
using namespace korvex::routing;
using namespace korvex::probe;
using teacher::LookaheadTeacher;
using teacher::TeacherSettings;

// Python sequences are read item by item with error checks at every level,
// so a malformed argument is a TypeError.
std::vector<QubitPair> read_pairs(PyObject* sequence) {
    std::vector<QubitPair> pairs;
    for_each_item(sequence, "expected a sequence of pairs", [&](PyObject* item) {
        unsigned long long a = 0, b = 0;
        if (!PyArg_ParseTuple(item, "KK", &a, &b)) {
            replace_error(PyExc_TypeError, "expected (a, b) pairs of non-negative integers");
        }
        pairs.emplace_back(a, b);
    });
    return pairs;
}

std::vector<HostGate> read_circuit(PyObject* sequence, std::uint64_t num_qubits) {
    std::vector<HostGate> gates;
    for_each_item(sequence, "expected a sequence of gates", [&](PyObject* item) {
        unsigned long long code = 0, a = 0, b = 0;
        if (!PyArg_ParseTuple(item, "K(KK)", &code, &a, &b)) {
            replace_error(PyExc_TypeError, "expected (code, (q0, q1)) gates");
        }
        if (a >= num_qubits || b >= num_qubits || a == b) {
            throw PythonError{PyExc_ValueError, "gate qubits out of range or equal"};
        }
        gates.push_back({code, {a, b}});
    });
    return gates;
}

std::vector<RoutingGate> routing_gates(const std::vector<HostGate>& circuit) {
    std::vector<RoutingGate> gates;
    for (std::uint64_t i = 0; i < circuit.size(); ++i) {
        gates.push_back(gate_from_host(circuit[i].code, circuit[i].qubits.first, circuit[i].qubits.second, i));
    }
    return gates;
}

Device device_of(PyObject* edges, unsigned long long num_qubits) {
    const std::vector<QubitPair> pairs = read_pairs(edges);
    for (const auto& [a, b] : pairs) {
        if (a >= num_qubits || b >= num_qubits || a == b) throw PythonError{PyExc_ValueError, "bad coupling edge"};
    }
    return testing::make_device(pairs, num_qubits);
}

RoutingPolicy policy_of(std::span<const std::byte> blob) { return RoutingPolicy::from_tensors(tensors_of(blob)); }

/// The policy's 16 slot scores, for sampling around its choice; the engine itself only takes the argmax.
struct SlotScores {
    std::vector<float> b1, w1, w2, b2;

    explicit SlotScores(std::span<const std::byte> blob) {
        const models::TensorMap tensors = tensors_of(blob);
        const auto values = [&](const char* name, std::size_t size) {
            const auto found = tensors.find(name);
            if (found == tensors.end() || found->second.size() != size) {
                throw PythonError{PyExc_ValueError, std::string("bad routing tensor ") + name};
            }
            return found->second.values();
        };
        b1 = values("b1", policy_hidden_count);
        w1 = values("W1", policy_feature_count * policy_hidden_count);
        w2 = values("W2", policy_hidden_count * policy_slot_count);
        b2 = values("b2", policy_slot_count);
    }

    std::array<float, policy_slot_count> operator()(const std::array<float, policy_feature_count>& features) const {
        std::array<float, policy_hidden_count> hidden;
        std::copy(b1.begin(), b1.end(), hidden.begin());
        for (std::size_t i = 0; i < policy_feature_count; ++i) {
            if (features[i] == 0 || features[i] != features[i]) continue;
            const float sign = features[i] > 0 ? 1.0f : -1.0f;
            for (std::size_t j = 0; j < policy_hidden_count; ++j) hidden[j] += sign * w1[i * policy_hidden_count + j];
        }
        std::array<float, policy_slot_count> output;
        std::copy(b2.begin(), b2.end(), output.begin());
        for (std::size_t j = 0; j < policy_hidden_count; ++j) {
            if (hidden[j] <= 0) continue;
            for (std::size_t k = 0; k < policy_slot_count; ++k) output[k] += hidden[j] * w2[j * policy_slot_count + k];
        }
        return output;
    }
};

PyObject* gate_list(const std::vector<HostGate>& gates) {
    return list_of(gates, [](const HostGate& gate) {
        return Py_BuildValue("(K(KK))", static_cast<unsigned long long>(gate.code),
                             static_cast<unsigned long long>(gate.qubits.first),
                             static_cast<unsigned long long>(gate.qubits.second));
    });
}

// (gates, (start, phys_to_log, log_to_phys)): the module's own answer shape.
PyObject* routed_tuple(const std::vector<HostGate>& gates, const std::vector<std::uint64_t>& start,
                       const std::vector<std::uint64_t>& phys_to_log, const std::vector<std::uint64_t>& log_to_phys) {
    return Py_BuildValue("(N(NNN))", gate_list(gates), index_list(start), index_list(phys_to_log),
                         index_list(log_to_phys));
}

PyObject* episode_result(const RoutingResult& result) {
    std::vector<HostGate> gates;
    for (const RoutingGate& gate : result.gates) gates.push_back({host_code(gate), {gate.q0, gate.q1}});
    return routed_tuple(gates, result.start, result.phys_to_log, result.log_to_phys);
}

// --- Episode -----------------------------------------------------------------------------

/// One routing run stepped from Python with the engine's own generator and
/// step order: observe() does what a run does before its policy is asked,
/// step(slot) what it does after. Seeded, it repeats `run` decision for decision.
struct EpisodeObject {
    PyObject_HEAD
    Device* device;
    RoutingEnv* env;
    RandomGenerator* random;
    unsigned long long swaps;
    bool observed;
};

void episode_dealloc(PyObject* self) {
    auto* episode = reinterpret_cast<EpisodeObject*>(self);
    delete episode->env;
    delete episode->device;
    delete episode->random;
    // Instances of a heap type hold a reference to it.
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

int episode_init(PyObject* self, PyObject* args, PyObject*) {
    auto* episode = reinterpret_cast<EpisodeObject*>(self);
    PyObject *circuit = nullptr, *edges = nullptr;
    unsigned long long num_qubits = 0, seed = 0;
    if (!PyArg_ParseTuple(args, "OOKK", &circuit, &edges, &num_qubits, &seed)) return -1;
    PyObject* ok = guarded([&]() -> PyObject* {
        auto device = std::make_unique<Device>(device_of(edges, num_qubits));
        const std::vector<RoutingGate> gates = routing_gates(read_circuit(circuit, num_qubits));
        if (first_unroutable_gate(gates, *device)) throw PythonError{PyExc_ValueError, "a gate can never be routed"};
        auto env = std::make_unique<RoutingEnv>(gates, *device, false);
        env->execute_ready();
        delete episode->env;
        delete episode->device;
        delete episode->random;
        episode->device = device.release();
        episode->env = env.release();
        episode->random = new RandomGenerator(seed);
        episode->swaps = 0;
        episode->observed = false;
        Py_RETURN_NONE;
    });
    if (ok == nullptr) return -1;
    Py_DECREF(ok);
    return 0;
}

RoutingEnv& env_of(PyObject* self) {
    auto* episode = reinterpret_cast<EpisodeObject*>(self);
    if (episode->env == nullptr) throw PythonError{PyExc_RuntimeError, "episode not initialised"};
    return *episode->env;
}

/// observe() -> (features bytes [128 float32], candidates [(a, b)], layers [[(p0, p1)]]) on physical qubits.
PyObject* episode_observe(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        auto* episode = reinterpret_cast<EpisodeObject*>(self);
        RoutingEnv& env = env_of(self);
        if (env.finished()) throw PythonError{PyExc_RuntimeError, "the episode is finished"};
        env.lookahead_layers();
        env.shuffle_layers(*episode->random);
        env.collect_candidates(*episode->random);
        env.swap_features();
        episode->observed = true;
        std::vector<QubitPair> candidates;
        for (std::uint64_t edge : env.actions()) candidates.push_back(episode->device->coupling_map.at(edge));
        Reference layers(PyList_New(0));
        if (!layers) return nullptr;
        for (std::size_t l = 0; l < env.layer_count(); ++l) {
            std::vector<QubitPair> placed;
            for (NodeId id : env.layer(l)) {
                const RoutingGate& gate = env.input().node(id);
                placed.emplace_back(env.log_to_phys().at(gate.q0), env.log_to_phys().at(gate.q1));
            }
            if (!append_new(layers.get(), pair_list(placed))) return nullptr;
        }
        return Py_BuildValue("(NNN)", bytes_of(env.features()), pair_list(candidates), layers.release());
    });
}

/// step(slot) -> number of gates of the input still unrouted.
PyObject* episode_step(PyObject* self, PyObject* args) {
    unsigned long long slot = 0;
    if (!PyArg_ParseTuple(args, "K", &slot)) return nullptr;
    return guarded([&]() -> PyObject* {
        auto* episode = reinterpret_cast<EpisodeObject*>(self);
        RoutingEnv& env = env_of(self);
        if (!episode->observed) throw PythonError{PyExc_RuntimeError, "step() needs observe() first"};
        if (slot < env.actions().size()) ++episode->swaps;
        env.apply_slot(slot);
        env.execute_ready();
        episode->observed = false;
        return PyLong_FromSize_t(env.input().node_count());
    });
}

/// search(weights, samples, seed, window, explore, temperature) -> (rows, slots, lengths, costs, best):
/// `samples` routings of the next segment of the episode from its current state; a segment ends when
/// every gate of the first `window` lookahead layers of the current step has run (0: when the circuit
/// is done). Sample 0 follows the policy; the others, at each step with probability `explore`, draw a
/// candidate from the softmax of the policy's scores over `temperature`. rows (bytes, 128 float32 per
/// step) and slots hold every sample's observations and choices one sample after the other, lengths
/// the steps of each, costs the two-qubit gates (n_cnots) each added to the output (None when it hit
/// the step cap). The episode goes on from the end of sample `best`, the cheapest (earliest on ties),
/// so the search also routes: a best-of-K policy that a single greedy run can learn from.
PyObject* episode_search(PyObject* self, PyObject* args) {
    Buffer weights;
    unsigned long long samples = 0, seed = 0, window = 0;
    double explore = 0.0, temperature = 1.0;
    if (!PyArg_ParseTuple(args, "y*KKKdd", &weights.view, &samples, &seed, &window, &explore, &temperature)) {
        return nullptr;
    }
    return guarded([&]() -> PyObject* {
        auto* episode = reinterpret_cast<EpisodeObject*>(self);
        RoutingEnv& env = env_of(self);
        if (env.finished()) throw PythonError{PyExc_RuntimeError, "the episode is finished"};
        if (samples == 0) throw PythonError{PyExc_ValueError, "samples must be positive"};
        if (!(temperature > 0)) throw PythonError{PyExc_ValueError, "temperature must be positive"};
        const RoutingPolicy policy = policy_of(weights.bytes());
        const SlotScores scores(weights.bytes());
        const std::uint64_t step_cap = 20 * env.input().node_count() + 1000;
        env.lookahead_layers();
        std::vector<NodeId> watched;
        for (std::size_t l = 0; l < env.layer_count() && (window == 0 || l < window); ++l) {
            watched.insert(watched.end(), env.layer(l).begin(), env.layer(l).end());
        }
        const auto done = [&](const RoutingEnv& run) {
            if (window == 0) return run.finished();
            for (NodeId id : watched) {
                if (run.input().graph().contains(id)) return false;
            }
            return true;
        };
        const double before = static_cast<double>(env.result().score.at(0));
        std::unique_ptr<RoutingEnv> best;
        std::size_t best_sample = 0;
        double best_cost = 0.0;
        unsigned long long best_swaps = 0;
        std::vector<float> rows;
        std::vector<std::uint64_t> slots, lengths;
        std::vector<std::optional<double>> costs;
        std::vector<double> odds;
        {
            // The samples touch no Python object; other Python threads run meanwhile.
            const ReleasedLock unlocked;
            for (unsigned long long sample = 0; sample < samples; ++sample) {
                auto run = std::make_unique<RoutingEnv>(env);
                RandomGenerator random(seed + sample);
                unsigned long long swaps = 0, steps = 0;
                for (; !done(*run) && steps < step_cap; ++steps) {
                    run->lookahead_layers();
                    run->shuffle_layers(random);
                    run->collect_candidates(random);
                    run->swap_features();
                    const auto& features = run->features();
                    std::size_t slot = policy.choose_slot(features);
                    const std::size_t count = run->actions().size();
                    if (sample > 0 && count > 1 && random.uniform_float() < static_cast<float>(explore)) {
                        const auto score = scores(features);
                        const float top = *std::max_element(score.begin(), score.begin() + count);
                        odds.assign(count, 0.0);
                        double sum = 0.0;
                        for (std::size_t l = 0; l < count; ++l) sum += odds[l] = std::exp((score[l] - top) / temperature);
                        double draw = static_cast<double>(random.uniform_float()) * sum;
                        slot = count - 1;
                        for (std::size_t l = 0; l < count; ++l) {
                            if ((draw -= odds[l]) < 0) {
                                slot = l;
                                break;
                            }
                        }
                    }
                    rows.insert(rows.end(), features.begin(), features.end());
                    slots.push_back(slot);
                    if (slot < count) ++swaps;
                    run->apply_slot(slot);
                    run->execute_ready();
                }
                lengths.push_back(steps);
                if (!done(*run)) {
                    costs.emplace_back();
                    continue;
                }
                const double cost = static_cast<double>(run->result().score.at(0)) - before;
                costs.emplace_back(cost);
                if (best == nullptr || cost < best_cost) {
                    best = std::move(run);
                    best_cost = cost;
                    best_sample = sample;
                    best_swaps = swaps;
                }
            }
        }
        if (best == nullptr) throw PythonError{PyExc_RuntimeError, "every sample hit the step cap"};
        delete episode->env;
        episode->env = best.release();
        episode->swaps += best_swaps;
        episode->observed = false;
        PyObject* cost_list = list_of(costs, [](const std::optional<double>& cost) -> PyObject* {
            if (cost) return PyFloat_FromDouble(*cost);
            Py_RETURN_NONE;
        });
        return Py_BuildValue("(NNNNK)", bytes_of(rows), index_list(slots), index_list(lengths), cost_list,
                             static_cast<unsigned long long>(best_sample));
    });
}

/// rollout_costs(weights, samples, seed) -> [cost per slot]: for each candidate slot of the observed
/// step, the mean two-qubit gates (n_cnots) that `samples` greedy runs of the policy add to the output
/// from the state before the step to the end of the circuit, having taken that slot first. Every slot
/// runs with the shuffle seeds seed .. seed + samples - 1, so their costs differ by the slot and what
/// it leads to, not by the draws alone. None where a run hit the step cap.
PyObject* episode_rollout_costs(PyObject* self, PyObject* args) {
    Buffer weights;
    unsigned long long samples = 0, seed = 0;
    if (!PyArg_ParseTuple(args, "y*KK", &weights.view, &samples, &seed)) return nullptr;
    return guarded([&]() -> PyObject* {
        auto* episode = reinterpret_cast<EpisodeObject*>(self);
        const RoutingEnv& env = env_of(self);
        if (!episode->observed) throw PythonError{PyExc_RuntimeError, "rollout_costs() needs observe() first"};
        if (samples == 0) throw PythonError{PyExc_ValueError, "samples must be positive"};
        const RoutingPolicy policy = policy_of(weights.bytes());
        const std::uint64_t step_cap = 20 * env.input().node_count() + 1000;
        const double before = static_cast<double>(env.result().score.at(0));
        std::vector<std::optional<double>> costs(env.actions().size());
        {
            const ReleasedLock unlocked;
            for (std::size_t slot = 0; slot < costs.size(); ++slot) {
                double total = 0.0;
                bool capped = false;
                for (unsigned long long sample = 0; sample < samples && !capped; ++sample) {
                    RoutingEnv run(env);
                    run.apply_slot(slot);
                    run.execute_ready();
                    RandomGenerator random(seed + sample);
                    route_with_policy(run, policy, random, step_cap);
                    capped = !run.finished();
                    total += static_cast<double>(run.result().score.at(0)) - before;
                }
                if (!capped) costs[slot] = total / static_cast<double>(samples);
            }
        }
        return list_of(costs, [](const std::optional<double>& cost) -> PyObject* {
            if (cost) return PyFloat_FromDouble(*cost);
            Py_RETURN_NONE;
        });
    });
}

/// The teacher's settings from (depth, width, distance_weight, layer_decay, merge_aware).
TeacherSettings teacher_settings(unsigned long long depth, unsigned long long width, double distance_weight,
                                 double layer_decay, int merge_aware) {
    if (depth == 0 || width == 0) throw PythonError{PyExc_ValueError, "depth and width must be positive"};
    return TeacherSettings{depth, width, distance_weight, layer_decay, merge_aware != 0};
}

/// teacher_costs(depth, width, distance_weight, layer_decay, merge_aware) -> the teacher's cost of each
/// candidate slot of the observed step (the cheapest swap sequence it starts, in two-qubit gates).
PyObject* episode_teacher_costs(PyObject* self, PyObject* args) {
    unsigned long long depth = 0, width = 0;
    double distance_weight = 0.0, layer_decay = 0.0;
    int merge_aware = 1;
    if (!PyArg_ParseTuple(args, "KKddp", &depth, &width, &distance_weight, &layer_decay, &merge_aware)) {
        return nullptr;
    }
    return guarded([&]() -> PyObject* {
        auto* episode = reinterpret_cast<EpisodeObject*>(self);
        const RoutingEnv& env = env_of(self);
        if (!episode->observed) throw PythonError{PyExc_RuntimeError, "teacher_costs() needs observe() first"};
        const TeacherSettings settings = teacher_settings(depth, width, distance_weight, layer_decay, merge_aware);
        LookaheadTeacher teacher(*episode->device);
        const std::vector<double> costs = teacher.slot_costs(env, settings);
        return list_of(costs, [](double cost) { return PyFloat_FromDouble(cost); });
    });
}

PyObject* episode_finished(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* { return PyBool_FromLong(env_of(self).finished()); });
}

PyObject* episode_swaps(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        env_of(self);
        return PyLong_FromUnsignedLongLong(reinterpret_cast<EpisodeObject*>(self)->swaps);
    });
}

PyObject* episode_remaining(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* { return PyLong_FromSize_t(env_of(self).input().node_count()); });
}

/// result() -> (gates, (start, phys_to_log, log_to_phys)) after the output rules.
PyObject* episode_result_method(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* { return episode_result(env_of(self).result()); });
}

PyMethodDef episode_methods[] = {
    {"observe", episode_observe, METH_NOARGS, "observe() -> (features, candidates, layers)"},
    {"step", episode_step, METH_VARARGS, "step(slot) -> gates left"},
    {"search", episode_search, METH_VARARGS,
     "search(weights, samples, seed, window, explore, temperature) -> (rows, slots, lengths, costs, best)"},
    {"rollout_costs", episode_rollout_costs, METH_VARARGS,
     "rollout_costs(weights, samples, seed) -> [mean n_cnots to the end per slot]"},
    {"teacher_costs", episode_teacher_costs, METH_VARARGS,
     "teacher_costs(depth, width, distance_weight, layer_decay, merge_aware) -> [cost per slot]"},
    {"finished", episode_finished, METH_NOARGS, "finished() -> bool"},
    {"swaps", episode_swaps, METH_NOARGS, "swaps() -> swaps inserted so far"},
    {"remaining", episode_remaining, METH_NOARGS, "remaining() -> gates left"},
    {"result", episode_result_method, METH_NOARGS, "result() -> (gates, (start, phys_to_log, log_to_phys))"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot episode_slots[] = {
    {Py_tp_doc, const_cast<char*>("Episode(circuit, edges, num_qubits, seed): one routing run stepped from Python.")},
    {Py_tp_new, reinterpret_cast<void*>(PyType_GenericNew)},
    {Py_tp_init, reinterpret_cast<void*>(episode_init)},
    {Py_tp_dealloc, reinterpret_cast<void*>(episode_dealloc)},
    {Py_tp_methods, episode_methods},
    {0, nullptr},
};

PyType_Spec episode_spec = {"_routing_probe.Episode", sizeof(EpisodeObject), 0, Py_TPFLAGS_DEFAULT, episode_slots};

// --- whole runs ------------------------------------------------------------------------------

/// run(weights, circuit, edges, num_qubits, seed[, step_cap]) -> (result, swaps): one seeded
/// `run_episode`. With a step cap, a run that has not finished within it raises RuntimeError, so a
/// search over weights can price a policy that stands still instead of waiting on it.
PyObject* run_once(PyObject*, PyObject* args) {
    Buffer weights;
    PyObject *circuit = nullptr, *edges = nullptr;
    unsigned long long num_qubits = 0, seed = 0, step_cap = max_routing_steps;
    if (!PyArg_ParseTuple(args, "y*OOKK|K", &weights.view, &circuit, &edges, &num_qubits, &seed, &step_cap)) {
        return nullptr;
    }
    return guarded([&]() -> PyObject* {
        const RoutingPolicy policy = policy_of(weights.bytes());
        const Device device = device_of(edges, num_qubits);
        const std::vector<RoutingGate> gates = routing_gates(read_circuit(circuit, num_qubits));
        if (first_unroutable_gate(gates, device)) throw PythonError{PyExc_ValueError, "a gate can never be routed"};
        RandomGenerator random(seed);
        RoutingEnv env(gates, device, false);
        env.execute_ready();
        route_with_policy(env, policy, random, step_cap);
        if (!env.finished()) throw PythonError{PyExc_RuntimeError, "the policy hit the step cap"};
        return episode_result(env.result());
    });
}

/// teach(circuit, edges, num_qubits, seed, depth, width, distance_weight, layer_decay, merge_aware)
/// -> (rows, ties, result, swaps): one episode of the engine driven by the lookahead teacher, a random
/// slot among its cheapest at each step. rows holds each step's 128 float32 features, ties its 16
/// bytes (1 on the teacher's cheapest slots), result the routed circuit after the output rules.
PyObject* teach(PyObject*, PyObject* args) {
    PyObject *circuit = nullptr, *edges = nullptr;
    unsigned long long num_qubits = 0, seed = 0, depth = 0, width = 0;
    double distance_weight = 0.0, layer_decay = 0.0;
    int merge_aware = 1;
    if (!PyArg_ParseTuple(args, "OOKKKKddp", &circuit, &edges, &num_qubits, &seed, &depth, &width,
                          &distance_weight, &layer_decay, &merge_aware)) {
        return nullptr;
    }
    return guarded([&]() -> PyObject* {
        const TeacherSettings settings = teacher_settings(depth, width, distance_weight, layer_decay, merge_aware);
        const Device device = device_of(edges, num_qubits);
        const std::vector<RoutingGate> gates = routing_gates(read_circuit(circuit, num_qubits));
        if (first_unroutable_gate(gates, device)) throw PythonError{PyExc_ValueError, "a gate can never be routed"};
        teacher::TeacherEpisode episode;
        {
            const ReleasedLock unlocked;
            episode = teacher::teach_episode(gates, device, settings, seed);
        }
        if (!episode.result.complete) throw PythonError{PyExc_RuntimeError, "the teacher hit the step cap"};
        return Py_BuildValue("(NNNK)", bytes_of(episode.rows), bytes_of(episode.ties), episode_result(episode.result),
                             static_cast<unsigned long long>(episode.swaps));
    });
}

/// The module's `route` or `transpile` answer from `call`, which runs with
/// Python's lock released: the runs take their own threads.
template <typename Call>
PyObject* routed_answer(Call call) {
    Result<RoutedCircuit> answer = [&] {
        const ReleasedLock unlocked;
        return call();
    }();
    const RoutedCircuit value = value_or_raise(std::move(answer), PyExc_RuntimeError);
    return routed_tuple(value.gates, value.start, value.phys_to_log, value.log_to_phys);
}

/// route(weights, circuit, edges, num_qubits, runs) -> the module's `route` answer with this policy.
PyObject* route_with(PyObject*, PyObject* args) {
    Buffer weights;
    PyObject *circuit = nullptr, *edges = nullptr;
    unsigned long long num_qubits = 0, runs = 0;
    if (!PyArg_ParseTuple(args, "y*OOKK", &weights.view, &circuit, &edges, &num_qubits, &runs)) return nullptr;
    return guarded([&]() -> PyObject* {
        const RoutingPolicy policy = policy_of(weights.bytes());
        const Device device = device_of(edges, num_qubits);
        const std::vector<HostGate> gates = read_circuit(circuit, num_qubits);
        return routed_answer([&] { return route(RouterSettings{}, gates, runs, device, policy); });
    });
}

IndexLists read_layouts(PyObject* sequence) {
    constexpr const char* message = "expected lists of non-negative integers";
    IndexLists layouts;
    for_each_item(sequence, "expected a sequence of layouts",
                  [&](PyObject* item) { layouts.push_back(unsigned_list(item, message, message)); });
    return layouts;
}

/// transpile(weights, circuit, runs, inner_its, its, shots, layout, edges, num_qubits, max_seconds)
/// -> the module's `transpile` answer with this policy.
PyObject* transpile_with(PyObject*, PyObject* args) {
    Buffer weights;
    PyObject *circuit = nullptr, *layout = nullptr, *edges = nullptr;
    unsigned long long num_qubits = 0, max_seconds = 0;
    TranspileOptions options;
    unsigned long long runs = 0, inner_its = 0, its = 0, shots = 0;
    if (!PyArg_ParseTuple(args, "y*OKKKKOOKK", &weights.view, &circuit, &runs, &inner_its, &its, &shots, &layout,
                          &edges, &num_qubits, &max_seconds)) {
        return nullptr;
    }
    return guarded([&]() -> PyObject* {
        const RoutingPolicy policy = policy_of(weights.bytes());
        const Device device = device_of(edges, num_qubits);
        const std::vector<HostGate> gates = read_circuit(circuit, num_qubits);
        options.runs = runs;
        options.inner_its = inner_its;
        options.its = its;
        options.shots = shots;
        options.layout = read_layouts(layout);
        options.max_seconds = max_seconds;
        return routed_answer([&] { return transpile(RouterSettings{}, gates, options, device, policy); });
    });
}

/// choose(weights, features bytes) -> the engine's slot for each 128-float row.
PyObject* choose(PyObject*, PyObject* args) {
    Buffer weights, features;
    if (!PyArg_ParseTuple(args, "y*y*", &weights.view, &features.view)) return nullptr;
    return guarded([&]() -> PyObject* {
        const RoutingPolicy policy = policy_of(weights.bytes());
        const std::size_t row = policy_feature_count * sizeof(float);
        if (features.view.len % row != 0) throw PythonError{PyExc_ValueError, "features are not 128 floats wide"};
        std::vector<std::uint64_t> slots;
        std::array<float, policy_feature_count> values;
        for (Py_ssize_t begin = 0; begin < features.view.len; begin += row) {
            std::memcpy(values.data(), static_cast<const char*>(features.view.buf) + begin, row);
            slots.push_back(policy.choose_slot(values));
        }
        return index_list(slots);
    });
}

/// embedded_weights() -> the bytes of the policy file the build embeds.
PyObject* embedded_weights(PyObject*, PyObject*) {
    return guarded([]() -> PyObject* {
        return bytes_of(models::routing_policy_blob());
    });
}

PyMethodDef methods[] = {
    {"run", run_once, METH_VARARGS, "run(weights, circuit, edges, num_qubits, seed[, step_cap]) -> routed"},
    {"route", route_with, METH_VARARGS, "route(weights, circuit, edges, num_qubits, runs) -> routed"},
    {"transpile", transpile_with, METH_VARARGS,
     "transpile(weights, circuit, runs, inner_its, its, shots, layout, edges, num_qubits, max_seconds) -> routed"},
    {"choose", choose, METH_VARARGS, "choose(weights, features) -> [slot]"},
    {"teach", teach, METH_VARARGS,
     "teach(circuit, edges, num_qubits, seed, depth, width, distance_weight, layer_decay, merge_aware) "
     "-> (rows, ties, result, swaps)"},
    {"embedded_weights", embedded_weights, METH_NOARGS, "embedded_weights() -> bytes"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef definition = module_definition(
    "_routing_probe", "The routing engine's episode, runs and policy, for the training package.", methods);

}  // namespace

PyMODINIT_FUNC PyInit__routing_probe() {
    Reference episode_type(PyType_FromSpec(&episode_spec));
    if (!episode_type) return nullptr;
    Reference module(PyModule_Create(&definition));
    if (!module || PyModule_AddObject(module.get(), "Episode", episode_type.get()) < 0) return nullptr;
    // The module took the reference to the type.
    episode_type.release();
    return module.release();
}
