/*
 * Sends a prompt to the provider of its resolved model, after first offering the call to the batch
 * gateway when one is installed. Anthropic and OpenAI answers are stripped of code fences, Google
 * answers are returned as given, and file calls always go to Google.
 */
#include "llm/gateway.h"

#include "llm/hooks.h"
#include "llm/providers.h"
#include "llm/settings.h"
#include "llm/text.h"

namespace llm {

std::string call_llm(const std::string& prompt, const CallOptions& options) {
    const std::string model = resolve_model_name(options.model_name);

    if (BatchGateway gateway = get_batch_gateway()) {
        // Either returns (run inline) or throws BatchPending, which leaves call_llm untouched.
        gateway(BatchCall{current_agent_name(), prompt, model, options.temperature, options.cacheable_prefix,
                          options.max_tokens, options.prefix_cache_reusable});
    }

    switch (provider_for_model(model)) {
        case Provider::ANTHROPIC:
            return strip_code_fences(detail::call_anthropic(prompt, model, options));
        case Provider::OPENAI:
            return strip_code_fences(detail::call_openai(prompt, model, options));
        case Provider::GOOGLE:
            return detail::call_gemini(prompt, model, options);
    }
    // Reached only for a Provider value outside the three cases, which is sent to Google as well.
    return detail::call_gemini(prompt, model, options);
}

std::string call_llm_with_file(const std::string& prompt, std::string_view file_bytes,
                               const std::string& mime_type, const std::string& model_name) {
    return detail::call_gemini_with_file(prompt, file_bytes, mime_type, resolve_model_name(model_name));
}

}  // namespace llm
