// trees/tree_views.h — the small views of a person (display name, lifespan, birth and death
// details, references and cards) read through statements prepared once per connection. Internal
// to the trees module.
#pragma once

#include <optional>
#include <string>

#include "sqlite/db.h"
#include "trees/tree_query.h"

namespace genealogy_db::detail {

class PersonViews {
  public:
    explicit PersonViews(sqlite::Connection& conn);

    bool exists(std::int64_t id);
    std::string display_name(std::int64_t id);
    std::string lifespan(std::int64_t id);
    // The first stored event with exactly this tag: date and place trimmed; none when both empty.
    std::optional<LifeDetail> detail(std::int64_t id, std::string_view tag);
    std::string birth_place(std::int64_t id);
    std::optional<std::string> stored_sex(std::int64_t id);
    std::string card_sex(std::int64_t id);
    PersonRef ref(std::int64_t id);
    Card card(std::int64_t id);
    // Whether the tree shows temple-ordinance events (read once).
    bool show_ordinances();

  private:
    std::optional<std::pair<std::string, std::string>> first_event(std::int64_t id, std::string_view tag);

    sqlite::Connection& conn_;
    sqlite::Statement name_, event_, sex_;
    std::optional<bool> show_ordinances_;
};

// "A" for "a", "" for nothing: the recorded sex trimmed with its first letter upper-cased.
std::string card_sex_of(std::string_view stored);

}  // namespace genealogy_db::detail
