/*
 * Names each model by an enum value from 0 to 5 and keeps a constexpr table of its settings:
 * request-path id, shown name, thinking budget and per-minute and per-day request limits. Lookups
 * index the table by enum value, so compile-time checks hold the row count at MODEL_COUNT and each
 * row at its model's index.
 */
#pragma once
// The six models and what the system knows of each.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qh::gemini {

enum class Model {
  Gemini31Pro = 0,
  Gemini3Flash = 1,
  Gemini31FlashLite = 2,
  Gemini25Pro = 3,
  Gemini25Flash = 4,
  Gemini25FlashLite = 5,
};

// The values of Model.
inline constexpr std::size_t MODEL_COUNT = 6;

// GeminiClient builds one RateLimiter per row from the two limits; GenerateRequest::make copies
// thinking_budget into the request's thinking config.
struct ModelInfo {
  Model model;
  std::string_view api_id;
  std::string_view display_name;
  std::uint32_t thinking_budget;
  std::uint32_t requests_per_minute;
  std::uint32_t requests_per_day;
};

inline constexpr auto MODEL_TABLE = std::to_array<ModelInfo>({
    {Model::Gemini31Pro, "gemini-3.1-pro-preview", "Gemini 3.1 Pro", 2048, 5, 25},
    {Model::Gemini3Flash, "gemini-3-flash-preview", "Gemini 3 Flash", 1024, 10, 250},
    {Model::Gemini31FlashLite, "gemini-3.1-flash-lite-preview", "Gemini 3.1 Flash-Lite", 512, 15, 1000},
    {Model::Gemini25Pro, "gemini-2.5-pro", "Gemini 2.5 Pro", 2048, 5, 25},
    {Model::Gemini25Flash, "gemini-2.5-flash", "Gemini 2.5 Flash", 1024, 10, 250},
    {Model::Gemini25FlashLite, "gemini-2.5-flash-lite", "Gemini 2.5 Flash-Lite", 512, 15, 1000},
});
static_assert(MODEL_TABLE.size() == MODEL_COUNT, "one row per model");

constexpr std::size_t index_of(Model m) { return static_cast<std::size_t>(m); }
// info() looks a model up by its enum value, so the rows stay in enum order.
static_assert([] {
  for (std::size_t i = 0; i < MODEL_COUNT; ++i)
    if (index_of(MODEL_TABLE[i].model) != i) return false;
  return true;
}());
// There is no search: info(Model::Gemini25Flash) reads row 4 directly.
constexpr const ModelInfo& info(Model m) { return MODEL_TABLE[index_of(m)]; }
constexpr std::string_view display_name(Model m) { return info(m).display_name; }
constexpr std::string_view api_id(Model m) { return info(m).api_id; }

}  // namespace qh::gemini
