// Value equality for the JSON fuzz targets: same types, texts and order,
// compared without recursion so that deep inputs cannot exhaust the stack.
#pragma once

#include <utility>
#include <vector>

#include "platform/json/reader.h"

namespace fuzzing {

inline bool SameJson(const platform::json::Value& a, const platform::json::Value& b) {
  using platform::json::Value;
  std::vector<std::pair<const Value*, const Value*>> todo{{&a, &b}};
  while (!todo.empty()) {
    auto [x, y] = todo.back();
    todo.pop_back();
    if (x->type != y->type || x->boolean != y->boolean || x->text != y->text ||
        x->items.size() != y->items.size() || x->members.size() != y->members.size()) {
      return false;
    }
    for (size_t k = 0; k < x->items.size(); ++k) todo.push_back({&x->items[k], &y->items[k]});
    for (size_t k = 0; k < x->members.size(); ++k) {
      if (x->members[k].first != y->members[k].first) return false;
      todo.push_back({&x->members[k].second, &y->members[k].second});
    }
  }
  return true;
}

}  // namespace fuzzing
