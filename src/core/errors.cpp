/*
 * Turns exception chains built with std::throw_with_nested into message lists and readable type
 * names for logs. Both exception_chain overloads and innermost_message rest on for_each_cause,
 * which rethrows each exception_ptr to inspect it and follows nested_ptr to the next cause.
 */
#include "core/errors.h"

#include <cxxabi.h>

#include <cstdlib>
#include <limits>
#include <memory>
#include <set>

namespace core {

// The outer message comes from e directly; rethrow_if_nested throws only when e also derives from
// std::nested_exception, and the catch then walks from its first cause, so an exception with no
// nested cause gives a one-item chain.
std::vector<std::string> exception_chain(const std::exception& e) {
    std::vector<std::string> out;
    out.emplace_back(e.what());
    try {
        std::rethrow_if_nested(e);
    } catch (...) {
        for_each_cause(std::current_exception(), std::numeric_limits<std::size_t>::max(),
                       [&](const std::exception* link) {
                           out.emplace_back(link ? link->what() : "unknown error");
                           return true;
                       });
    }
    return out;
}

std::vector<std::string> exception_chain(std::exception_ptr p) {
    std::vector<std::string> out;
    for_each_cause(p, std::numeric_limits<std::size_t>::max(), [&](const std::exception* link) {
        out.emplace_back(link ? link->what() : "unknown error");
        return true;
    });
    return out;
}

// Each step rethrows the current link to catch it by type. seen holds the addresses of caught
// objects, so a link met twice ends the walk instead of looping; n counts visited links against
// max_links.
void for_each_cause(std::exception_ptr error, std::size_t max_links,
                    const std::function<bool(const std::exception*)>& visit) {
    std::set<const void*> seen;
    std::size_t n = 0;
    while (error && n < max_links) {
        std::exception_ptr next;
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            if (!seen.insert(&e).second) return;
            ++n;
            if (!visit(&e)) return;
            // The cause is read only when this std::exception also derives from
            // std::nested_exception; otherwise next stays null and the loop ends.
            if (auto* nested = dynamic_cast<const std::nested_exception*>(&e)) next = nested->nested_ptr();
        } catch (const std::nested_exception& ne) {
            if (!seen.insert(&ne).second) return;
            ++n;
            if (!visit(nullptr)) return;
            next = ne.nested_ptr();
        } catch (...) {
            visit(nullptr);
            return;
        }
        error = next;
    }
}

// Demangles through the Itanium C++ ABI and falls back to the mangled name when that fails. The
// wrapper strip turns "std::_Nested_exception<gedcom::ParseError>" into "gedcom::ParseError".
std::string type_name(const std::type_info& type) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                std::free);
    std::string full = (status == 0 && name) ? std::string(name.get()) : std::string(type.name());
    const std::string wrapper = "std::_Nested_exception<";
    if (full.rfind(wrapper, 0) == 0 && full.back() == '>') {
        full = full.substr(wrapper.size(), full.size() - wrapper.size() - 1);
    }
    return full;
}

// The chain always holds e's own message first, so an exception with no nested cause yields
// e.what().
std::string innermost_message(const std::exception& e) {
    auto chain = exception_chain(e);
    return chain.empty() ? std::string{} : chain.back();
}

}  // namespace core
