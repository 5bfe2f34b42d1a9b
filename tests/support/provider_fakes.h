// The three language-model provider fakes together, and the settings that point the gateway at
// them: base addresses, keys, and a keys file that does not exist (so no real key is ever read).
#pragma once

#include "support/fake_anthropic.h"
#include "support/fake_gemini.h"
#include "support/fake_openai.h"
#include "support/scoped_env.h"

namespace testsupport {

struct ProviderFakes {
    FakeAnthropic claude;
    FakeOpenAi openai;
    FakeGemini gemini;

    // Sets QUILLON_*_BASE_URL, the three provider keys and QUILLON_KEYS_FILE in `env`.
    void point_gateway_here(ScopedEnv& env) const {
        env.set("QUILLON_ANTHROPIC_BASE_URL", claude.base_url());
        env.set("QUILLON_OPENAI_BASE_URL", openai.base_url());
        env.set("QUILLON_GEMINI_BASE_URL", gemini.base_url());
        env.set("ANTHROPIC_API_KEY", claude.api_key());
        env.set("OPENAI_API_KEY", openai.api_key());
        env.set("GEMINI_API_KEY", gemini.api_key());
        env.set("QUILLON_KEYS_FILE", "/nonexistent/quillon-test-keys.txt");
    }
};

}  // namespace testsupport
