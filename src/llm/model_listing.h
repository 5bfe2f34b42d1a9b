// llm/model_listing.h — the models each provider offers, with our pricing, for the admin pages and
// `quillon llm models`.
//
// Each listing is a JSON array sorted by id of {"id", "display_name", "family" ("gemini", "claude"
// or "openai"), "supports_generation": true, "pricing_known", ...rates (llm/pricing.h)}. A missing
// key or an unreachable provider throws (the caller reports it).
#pragma once

#include "core/json.h"

namespace llm {

// Models whose supported actions include "generateContent", without the "models/" prefix.
core::Json list_gemini_models_data();
core::Json list_anthropic_models_data();
// Every model the key can see; the id is also the display name.
core::Json list_openai_models_data();

}  // namespace llm
