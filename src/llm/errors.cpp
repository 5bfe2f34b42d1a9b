#include "llm/errors.h"

namespace llm {

namespace {

std::string pending_message(const std::string& handle, const std::string& agent, const std::string& message) {
    if (!message.empty()) return message;
    return (agent.empty() ? std::string("agent") : agent) + " suspended waiting on batch " + handle;
}

}  // namespace

BatchPending::BatchPending(std::string handle, std::string agent, const std::string& message)
    : core::BatchPending(pending_message(handle, agent, message)),
      handle_(std::move(handle)),
      agent_(std::move(agent)) {}

std::string error_kind_for_status(int status) {
    switch (status) {
        case 400:
            return "BadRequestError";
        case 401:
            return "AuthenticationError";
        case 403:
            return "PermissionDeniedError";
        case 404:
            return "NotFoundError";
        case 409:
            return "ConflictError";
        case 422:
            return "UnprocessableEntityError";
        case 429:
            return "RateLimitError";
        default:
            break;
    }
    if (status >= 500) return "InternalServerError";
    return "APIStatusError";
}

}  // namespace llm
