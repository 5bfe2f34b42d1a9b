// service/body_limits.h — how large a request body each kind of endpoint takes. A body beyond its
// endpoint's limit is refused with 413 while it arrives, so a client cannot make the service hold
// more than that in memory.
#pragma once

#include <cstddef>

#include "core/json_capped.h"

namespace service {

// Sign-in, sign-up, recovery, person details: a few short fields.
inline constexpr std::size_t SMALL_FORM_BODY_BYTES = 4 * 1024;

// Research runs: user_input holds up to 10,000 characters and family_data up to 500,000; written as
// JSON each character may take up to 6 bytes (\uXXXX), about 3.1 MB together, and the phase-1
// result, answers and attachments come on top. 8 MiB leaves room for them without letting a client
// park hundreds of megabytes.
inline constexpr std::size_t RESEARCH_BODY_BYTES = 8 * 1024 * 1024;
inline constexpr core::JsonLimits RESEARCH_JSON_LIMITS{64, 200000};

// Attached documents: one file of at most the per-file cap, a note of at most 64 KiB, and the
// multipart framing around them (part headers and boundaries: a few hundred bytes in practice).
inline constexpr std::size_t ATTACHMENT_NOTES_BYTES = 64 * 1024;
inline constexpr std::size_t MULTIPART_FRAMING_BYTES = 64 * 1024;

}  // namespace service
