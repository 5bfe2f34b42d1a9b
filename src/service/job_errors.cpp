// service/job_errors.cpp — how the job engine reads failures: type names, cause chains and the
// retry decision.
#include <cxxabi.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <set>
#include <typeinfo>

#include "core/errors.h"
#include "core/utf8.h"
#include "llm/errors.h"
#include "service/job_engine.h"

namespace service {

namespace {

// Matched case-insensitively as substrings of an error's text.
constexpr std::array<const char*, 22> RETRYABLE_MARKERS = {
    "503",
    "unavailable",
    "too busy",
    "high demand",
    "overloaded",
    "service busy",
    "temporarily unavailable",
    "resource exhausted",
    "rate limit",
    "quota exceeded",
    "connection error",
    "connection reset",
    "remote protocol error",
    "server disconnected",
    "read timed out",
    "read timeout",
    "apiconnectionerror",
    "remoteprotocolerror",
    "connecterror",
    "readerror",
    "502",
    "504",
};

std::string demangled(const std::type_info& type) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                std::free);
    std::string full = (status == 0 && name) ? std::string(name.get()) : std::string(type.name());
    // std::throw_with_nested wraps the thrown class in a library template; name the class itself.
    const std::string wrapper = "std::_Nested_exception<";
    if (full.rfind(wrapper, 0) == 0 && full.back() == '>')
        full = full.substr(wrapper.size(), full.size() - wrapper.size() - 1);
    // The class name without its namespaces (template arguments are not expected here).
    auto pos = full.rfind("::");
    return pos == std::string::npos ? full : full.substr(pos + 2);
}

bool has_marker(const std::string& text) {
    std::string lower = core::utf8::ascii_lower(text);
    for (const char* m : RETRYABLE_MARKERS) {
        if (lower.find(m) != std::string::npos) return true;
    }
    return false;
}

// Visits the error and each nested cause, outermost first, until fn returns false.
template <class Fn>
void walk_chain(std::exception_ptr error, std::size_t max_links, Fn&& fn) {
    std::set<const void*> seen;
    std::size_t n = 0;
    while (error && n < max_links) {
        std::exception_ptr next;
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            if (!seen.insert(&e).second) return;
            ++n;
            if (!fn(&e)) return;
            if (auto* nested = dynamic_cast<const std::nested_exception*>(&e)) next = nested->nested_ptr();
        } catch (const std::nested_exception& ne) {
            if (!seen.insert(&ne).second) return;
            ++n;
            if (!fn(nullptr)) return;
            next = ne.nested_ptr();
        } catch (...) {
            ++n;
            fn(nullptr);
            return;
        }
        error = next;
    }
}

}  // namespace

std::string error_type_name(const std::exception& e) {
    // A provider's failure is known by its kind ("RateLimitError", "APIConnectionError").
    if (auto* pe = dynamic_cast<const llm::ProviderError*>(&e); pe && !pe->kind().empty()) return pe->kind();
    return demangled(typeid(e));
}

std::vector<ErrorLink> error_chain(std::exception_ptr error, std::size_t max_links) {
    std::vector<ErrorLink> out;
    walk_chain(error, max_links, [&](const std::exception* e) {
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
    } catch (const llm::ProviderError& pe) {
        if (pe.transport()) return true;
    } catch (...) {
    }
    bool retryable = false;
    walk_chain(error, 64, [&](const std::exception* e) {
        if (e && has_marker(e->what())) retryable = true;
        return !retryable;
    });
    return retryable;
}

}  // namespace service
