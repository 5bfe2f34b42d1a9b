// core/errors.h — the one exception hierarchy of the system.
//
// UserFacingError carries a message worded for users; the underlying cause is kept with
// std::throw_with_nested so the job engine can walk the chain for the error log.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

namespace core {

// A failure whose message may be shown to the user as it stands.
class UserFacingError : public std::runtime_error {
  public:
    explicit UserFacingError(const std::string& message) : std::runtime_error(message) {}
};

// Raised at a checkpoint when the job the thread works for was cancelled.
class CancellationError : public std::runtime_error {
  public:
    explicit CancellationError(const std::string& message = "Job cancelled") : std::runtime_error(message) {}
};

// Raised when a stage was handed to a provider batch: the job parks until the batch finishes.
class BatchPending : public std::runtime_error {
  public:
    explicit BatchPending(const std::string& message = "Batch pending") : std::runtime_error(message) {}
};

// Validation failure in the store or a module API; endpoints answer 400 with the message.
class InvalidArgument : public std::invalid_argument {
  public:
    explicit InvalidArgument(const std::string& message) : std::invalid_argument(message) {}
};

// An HTTP answer other than success, raised inside handlers: {"detail": detail} with the status.
class HttpError : public std::runtime_error {
  public:
    HttpError(int status, std::string detail)
        : std::runtime_error(detail), status_(status), detail_(std::move(detail)) {}
    int status() const { return status_; }
    const std::string& detail() const { return detail_; }

  private:
    int status_;
    std::string detail_;
};

// The messages of an exception and every exception nested inside it, outermost first.
std::vector<std::string> exception_chain(const std::exception& e);

// The same chain for an exception_ptr (empty when null). Non-std exceptions give "unknown error".
std::vector<std::string> exception_chain(std::exception_ptr p);

// Short type-independent description "message" of the innermost exception of the chain.
std::string innermost_message(const std::exception& e);

// Visits an error and each cause nested inside it, outermost first, at most max_links and each
// once, until visit returns false. A link that is not a std::exception is visited as nullptr
// (and ends the walk).
void for_each_cause(std::exception_ptr error, std::size_t max_links,
                    const std::function<bool(const std::exception*)>& visit);

// The demangled, namespace-qualified name of a type ("gedcom::ParseError"). A class thrown through
// std::throw_with_nested is named itself, not the library's wrapper around it.
std::string type_name(const std::type_info& type);
// The name of the error's dynamic type.
inline std::string type_name(const std::exception& e) {
    return type_name(typeid(e));
}

}  // namespace core
