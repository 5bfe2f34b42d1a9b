// service/job_errors.cpp — how the job engine reads failures: type names, cause chains and the
// retry decision.
#include "core/errors.h"
#include "core/utf8.h"
#include "llm/errors.h"
#include "llm/provider_batch.h"
#include "service/job_engine.h"

namespace service {

std::string error_type_name(const std::exception& e) {
    // A provider's failure is known by its kind ("RateLimitError", "APIConnectionError").
    if (auto* pe = dynamic_cast<const llm::ProviderError*>(&e); pe && !pe->kind().empty()) return pe->kind();
    // The class name without its namespaces (template arguments are not expected here).
    std::string full = core::type_name(e);
    auto pos = full.rfind("::");
    return pos == std::string::npos ? full : full.substr(pos + 2);
}

std::vector<ErrorLink> error_chain(std::exception_ptr error, std::size_t max_links) {
    std::vector<ErrorLink> out;
    core::for_each_cause(error, max_links, [&](const std::exception* e) {
        if (e) {
            out.push_back({error_type_name(*e), core::utf8::cut(e->what(), 1500)});
        } else {
            out.push_back({"unknown", "unknown error"});
        }
        return true;
    });
    return out;
}

bool is_retryable_error(std::exception_ptr error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const core::BatchPending&) {
        return false;
    } catch (const core::CancellationError&) {
        return false;
    } catch (...) {
    }
    // A refused submission queued nothing; submitting again would only be refused again (and an
    // accepted retry would start a second paid batch the first attempt never recorded).
    bool refused = false;
    core::for_each_cause(error, 16, [&](const std::exception* e) {
        refused = dynamic_cast<const provider_batch::BatchSubmitError*>(e) != nullptr;
        return !refused;
    });
    if (refused) return false;
    return llm::is_transient_error(error);
}

}  // namespace service
