// llm/providers.h — internal to the gateway: the three provider paths behind call_llm.
#pragma once

#include <string>

#include "llm/gateway.h"

namespace llm::detail {

// Each returns the answer text (trimmed, fences not yet stripped) for a resolved model id.
std::string call_anthropic(const std::string& prompt, const std::string& model_name,
                           const CallOptions& options);
std::string call_openai(const std::string& prompt, const std::string& model_name, const CallOptions& options);
// Strips its own fences.
std::string call_gemini(const std::string& prompt, const std::string& model_name, const CallOptions& options);
std::string call_gemini_with_file(const std::string& prompt, std::string_view file_bytes,
                                  const std::string& mime_type, const std::string& model_name);

// Raises core::UserFacingError(message) with the current exception nested. Call inside a handler
// or with an exception_ptr.
[[noreturn]] void fail_with_cause(const std::string& message, std::exception_ptr cause);

}  // namespace llm::detail
