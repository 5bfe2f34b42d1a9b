#include "core/errors.h"

namespace core {

namespace {

void collect(const std::exception& e, std::vector<std::string>& out) {
    out.emplace_back(e.what());
    try {
        std::rethrow_if_nested(e);
    } catch (const std::exception& inner) {
        collect(inner, out);
    } catch (...) {
        out.emplace_back("unknown error");
    }
}

}  // namespace

std::vector<std::string> exception_chain(const std::exception& e) {
    std::vector<std::string> out;
    collect(e, out);
    return out;
}

std::vector<std::string> exception_chain(std::exception_ptr p) {
    if (!p) return {};
    try {
        std::rethrow_exception(p);
    } catch (const std::exception& e) {
        return exception_chain(e);
    } catch (...) {
        return {"unknown error"};
    }
}

std::string innermost_message(const std::exception& e) {
    auto chain = exception_chain(e);
    return chain.empty() ? std::string{} : chain.back();
}

}  // namespace core
