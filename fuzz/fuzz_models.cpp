// SPDX-License-Identifier: GPL-3.0-or-later
// Fuzz target: loading a model file and checking it against both contracts, as every program
// does before it runs a model. The input is the file's content. Whatever the bytes, loading
// either fails with the runtime's error or gives a session, which the check then accepts or
// refuses with ModelContractError; an accepted session must then run on inputs of the
// contract's shapes and return exactly the contract's outputs. Anything else aborts.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "core/model_contract.hpp"
#include "core/model_weights.hpp"

namespace {

const std::string& model_file() {
    static const std::string path =
        (std::filesystem::temp_directory_path() / ("qex_fuzz_model_" + std::to_string(getpid()) + ".onnx")).string();
    return path;
}

void check_against(qex::InferenceSession& session, const qex::ModelContract& contract) {
    try {
        qex::apply_contract(session, contract, model_file());
    } catch (const qex::ModelContractError&) {
        return;  // refused: what every program does with it
    }
    std::vector<qex::Tensor> inputs;
    inputs.reserve(contract.inputs.size());
    std::vector<std::pair<std::string, const qex::Tensor*>> feed;
    for (size_t i = 0; i < contract.inputs.size(); ++i) {
        inputs.emplace_back(contract.inputs[i].shape, 0.5f);
        const std::string name =
            contract.inputs[i].name.empty() ? session.input_names().at(i) : contract.inputs[i].name;
        feed.emplace_back(name, &inputs.back());
    }
    std::vector<qex::Tensor> outputs;
    try {
        outputs = session.run(feed);
    } catch (const Ort::Exception&) {
        return;  // a failed run is an error the callers report; never a wrong buffer
    } catch (const qex::ModelMemoryLimitError&) {
        return;  // a node asked for more than the models' memory limit: refused, nothing taken
    } catch (const qex::NonFiniteOutputError&) {
        return;  // an output held a NaN or an infinity: a failed run, as the callers report it
    }
    if (outputs.size() != contract.outputs.size()) {
        std::fprintf(stderr, "accepted model returned %zu outputs\n", outputs.size());
        std::abort();
    }
    for (size_t i = 0; i < outputs.size(); ++i) {
        if (outputs[i].shape() != contract.outputs[i].shape ||
            outputs[i].size() != qex::Tensor::element_count(contract.outputs[i].shape)) {
            std::fprintf(stderr, "accepted model returned output %zu of shape %s\n", i,
                         qex::shape_text(outputs[i].shape()).c_str());
            std::abort();
        }
    }
}

// libFuzzer ends a clean run with exit(0), whose handlers destroy the runtime library's static
// data while a thread of the runtime's own may still read it (a use-after-free report after the
// last input, seen about once in a dozen runs). This handler, registered before libFuzzer's own,
// runs after them and ends the process before the runtime's static destructors. Every failure
// libFuzzer reports (crash, leak, timeout, memory limit) ends with _Exit and its own status
// instead, and the leak check after each input still runs; only the final whole-process leak
// check is skipped.
void end_without_static_destructors() {
    std::fflush(nullptr);
    std::_Exit(0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::atexit(end_without_static_destructors);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    {
        std::ofstream file(model_file(), std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data), std::streamsize(size));
    }
    // One session, checked against each contract in turn (each check binds it anew).
    const qex::SessionSettings settings{qex::SessionOptionsKind::Worker, 1, false};
    std::optional<qex::InferenceSession> session;
    try {
        session.emplace(model_file(), settings, qex::cpu_only_providers());
    } catch (const Ort::Exception&) {
        return 0;  // not a model the runtime can load
    } catch (const qex::ModelFileError&) {
        return 0;  // an empty file
    }
    check_against(*session, qex::upscaler_contract());
    check_against(*session, qex::flow_contract());
    return 0;
}
