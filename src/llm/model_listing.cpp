/*
 * Builds the model listings by asking each provider's models endpoint, keeping usable entries,
 * merging in pricing and sorting by id. The Gemini listing follows nextPageToken and the Anthropic
 * listing follows has_more with last_id; both stop after MAX_PAGES pages. The OpenAI listing is a
 * single request. Every page goes through fetch, so one non-object answer fails the whole listing.
 */
#include "llm/model_listing.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/http_client.h"
#include "llm/pricing.h"
#include "llm/provider_http.h"
#include "llm/settings.h"

namespace llm {

namespace {

constexpr int MAX_PAGES = 50;  // a provider that keeps paging forever is cut off

// pricing_summary is merged with update, so any key it shares with the fixed fields replaces them.
core::Json entry(const std::string& id, const std::string& display_name, const char* family) {
    core::Json out{
        {"id", id}, {"display_name", display_name}, {"family", family}, {"supports_generation", true}};
    out.update(pricing_summary(id));
    return out;
}

// Uses a 30-second read timeout. The key is handed over as the exchange's secret as well as in the
// headers.
core::Json fetch(const std::string& url, const detail::Headers& headers, const std::string& key) {
    detail::Exchange ex;
    ex.url = url;
    ex.headers = headers;
    ex.read_timeout = std::chrono::seconds(30);
    ex.secret = key;
    const auto res = detail::send(ex, true);
    core::Json page = core::parse_json_or_discarded(res.body);
    if (!page.is_object()) throw ProviderError("The model listing answer is not a JSON object", {});
    return page;
}

// Every element must have a string "id", which entry guarantees. std::sort is not stable, so
// entries with equal ids can come out in either order.
core::Json sorted(core::Json list) {
    std::sort(list.begin(), list.end(), [](const core::Json& a, const core::Json& b) {
        return a["id"].get<std::string>() < b["id"].get<std::string>();
    });
    return list;
}

std::string text(const core::Json& obj, const char* key) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

}  // namespace

core::Json list_gemini_models_data() {
    const std::string key = gemini_api_key();
    core::Json out = core::Json::array();
    std::string token;
    for (int page_no = 0; page_no < MAX_PAGES; ++page_no) {
        std::string url = gemini_base_url() + "/v1beta/models?pageSize=1000";
        // The token is URL-encoded before it joins the query, and the first page carries none.
        if (!token.empty()) url += "&pageToken=" + core::url_encode(token);
        const core::Json page = fetch(url, {{"x-goog-api-key", key}}, key);
        if (auto models = page.find("models"); models != page.end() && models->is_array()) {
            for (const auto& m : *models) {
                if (!m.is_object()) continue;
                const auto methods = m.find("supportedGenerationMethods");
                const bool generates =
                    methods != m.end() && methods->is_array() &&
                    std::find(methods->begin(), methods->end(), "generateContent") != methods->end();
                if (!generates) continue;
                std::string id = text(m, "name");
                // rfind at position 0 is a starts-with test, so "models/abc" becomes "abc". An id
                // that is empty afterwards is dropped.
                if (id.rfind("models/", 0) == 0) id.erase(0, 7);
                if (id.empty()) continue;
                std::string display = text(m, "displayName");
                out.push_back(entry(id, display.empty() ? id : display, "gemini"));
            }
        }
        // An empty or missing token ends the listing. After MAX_PAGES pages, whatever was
        // collected is returned.
        token = text(page, "nextPageToken");
        if (token.empty()) break;
    }
    return sorted(std::move(out));
}

core::Json list_anthropic_models_data() {
    const std::string key = anthropic_api_key();
    core::Json out = core::Json::array();
    std::string after;
    for (int page_no = 0; page_no < MAX_PAGES; ++page_no) {
        std::string url = anthropic_base_url() + "/v1/models?limit=1000";
        if (!after.empty()) url += "&after_id=" + core::url_encode(after);
        const core::Json page = fetch(url, {{"x-api-key", key}, {"anthropic-version", "2023-06-01"}}, key);
        if (auto data = page.find("data"); data != page.end() && data->is_array()) {
            for (const auto& m : *data) {
                if (!m.is_object() || text(m, "id").empty()) continue;
                const std::string id = text(m, "id");
                const std::string display = text(m, "display_name");
                out.push_back(entry(id, display.empty() ? id : display, "claude"));
            }
        }
        after = text(page, "last_id");
        // Paging stops when has_more is false or absent, or when no last_id is given to continue
        // from.
        if (!page.value("has_more", false) || after.empty()) break;
    }
    return sorted(std::move(out));
}

core::Json list_openai_models_data() {
    const std::string key = openai_api_key();
    // One request with no paging. Every listed model is kept, with no filter on generation
    // support.
    const core::Json page =
        fetch(openai_base_url() + "/v1/models", {{"Authorization", "Bearer " + key}}, key);
    core::Json out = core::Json::array();
    if (auto data = page.find("data"); data != page.end() && data->is_array()) {
        for (const auto& m : *data) {
            if (!m.is_object() || text(m, "id").empty()) continue;
            out.push_back(entry(text(m, "id"), text(m, "id"), "openai"));
        }
    }
    return sorted(std::move(out));
}

}  // namespace llm
