// The built-in model prices (US dollars per million tokens, stored exactly as
// written) and the repair of rows that still hold an older built-in price.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <unordered_set>

#include "database/schema/schema.hpp"

namespace larkspan::database::schema {

namespace {

// Each row gives the model id, the display name and four prices: input, output, cache read and
// cache creation. Prices are strings because they are stored as written and later compared by
// equality, so "0.20" and "0.2" can count as different values. Seeding keeps a row that is already
// there, so a price changed here reaches an existing database only through a matching entry in
// kPriceRepairs. Ids that share a display name have rows of their own: a new price for GPT-5.6 Sol
// has to be written for gpt-5.6, gpt-5.6-sol and each of the suffixed ids.
constexpr PriceRow kBuiltinPrices[] = {
    {"claude-fable-5", "Claude Fable 5", "20", "100", "2", "25"},
    {"claude-mythos-5", "Claude Mythos 5", "10", "50", "1", "12.50"},
    {"claude-opus-5", "Claude Opus 5", "5", "25", "0.50", "6.25"},
    {"claude-opus-4-8", "Claude Opus 4.8", "5", "25", "0.50", "6.25"},
    {"claude-sonnet-5", "Claude Sonnet 5", "3", "15", "0.30", "3.75"},
    {"claude-opus-4-7", "Claude Opus 4.7", "5", "25", "0.50", "6.25"},
    {"claude-opus-4-6", "Claude Opus 4.6", "5", "25", "0.50", "6.25"},
    {"claude-sonnet-4-6", "Claude Sonnet 4.6", "3", "15", "0.30", "3.75"},
    {"claude-opus-4-6-20260206", "Claude Opus 4.6", "5", "25", "0.50", "6.25"},
    {"claude-sonnet-4-6-20260217", "Claude Sonnet 4.6", "3", "15", "0.30", "3.75"},
    {"claude-opus-4-5-20251101", "Claude Opus 4.5", "5", "25", "0.50", "6.25"},
    {"claude-sonnet-4-5-20250929", "Claude Sonnet 4.5", "3", "15", "0.30", "3.75"},
    {"claude-haiku-4-5-20251001", "Claude Haiku 4.5", "1", "5", "0.10", "1.25"},
    {"claude-opus-4-20250514", "Claude Opus 4", "15", "75", "1.50", "18.75"},
    {"claude-opus-4-1-20250805", "Claude Opus 4.1", "15", "75", "1.50", "18.75"},
    {"claude-sonnet-4-20250514", "Claude Sonnet 4", "3", "15", "0.30", "3.75"},
    {"claude-3-5-haiku-20241022", "Claude 3.5 Haiku", "0.80", "4", "0.08", "1"},
    {"claude-3-5-sonnet-20241022", "Claude 3.5 Sonnet", "3", "15", "0.30", "3.75"},
    {"gpt-5.6-sol", "GPT-5.6 Sol", "4", "20", "0.40", "5"},
    {"gpt-5.6-terra", "GPT-5.6 Terra", "2", "12", "0.20", "2.50"},
    {"gpt-5.6-luna", "GPT-5.6 Luna", "0.20", "1.20", "0.02", "0.25"},
    {"gpt-5.6", "GPT-5.6 Sol", "4", "20", "0.40", "5"},
    {"gpt-5.6-low", "GPT-5.6 Sol", "4", "20", "0.40", "5"},
    {"gpt-5.6-medium", "GPT-5.6 Sol", "4", "20", "0.40", "5"},
    {"gpt-5.6-high", "GPT-5.6 Sol", "4", "20", "0.40", "5"},
    {"gpt-5.6-xhigh", "GPT-5.6 Sol", "4", "20", "0.40", "5"},
    {"gpt-5.6-minimal", "GPT-5.6 Sol", "4", "20", "0.40", "5"},
    {"gpt-6-astra", "GPT-6 Astra", "8", "40", "0.80", "10"},
    {"gpt-6-astra-pro", "GPT-6 Astra Pro", "40", "200", "4", "50"},
    {"gpt-6-astra-fast", "GPT-6 Astra Fast", "20", "100", "2", "25"},
    {"quorvel-1.13.0", "Quorvel 1.13", "0.042", "0", "0", "0"},
    {"quorvel-latest", "Quorvel", "0.042", "0", "0", "0"},
    {"gpt-5.5", "GPT-5.5", "5", "30", "0.50", "0"},
    {"gpt-5.5-low", "GPT-5.5", "5", "30", "0.50", "0"},
    {"gpt-5.5-medium", "GPT-5.5", "5", "30", "0.50", "0"},
    {"gpt-5.5-high", "GPT-5.5", "5", "30", "0.50", "0"},
    {"gpt-5.5-xhigh", "GPT-5.5", "5", "30", "0.50", "0"},
    {"gpt-5.5-minimal", "GPT-5.5", "5", "30", "0.50", "0"},
    {"gpt-5.4", "GPT-5.4", "2.50", "15", "0.25", "0"},
    {"gpt-5.4-mini", "GPT-5.4 Mini", "0.75", "4.50", "0.075", "0"},
    {"gpt-5.4-nano", "GPT-5.4 Nano", "0.20", "1.25", "0.02", "0"},
    {"gpt-5.2", "GPT-5.2", "1.75", "14", "0.175", "0"},
    {"gpt-5.2-low", "GPT-5.2", "1.75", "14", "0.175", "0"},
    {"gpt-5.2-medium", "GPT-5.2", "1.75", "14", "0.175", "0"},
    {"gpt-5.2-high", "GPT-5.2", "1.75", "14", "0.175", "0"},
    {"gpt-5.2-xhigh", "GPT-5.2", "1.75", "14", "0.175", "0"},
    {"gpt-5.2-codex", "GPT-5.2 Codex", "1.75", "14", "0.175", "0"},
    {"gpt-5.2-codex-low", "GPT-5.2 Codex", "1.75", "14", "0.175", "0"},
    {"gpt-5.2-codex-medium", "GPT-5.2 Codex", "1.75", "14", "0.175", "0"},
    {"gpt-5.2-codex-high", "GPT-5.2 Codex", "1.75", "14", "0.175", "0"},
    {"gpt-5.2-codex-xhigh", "GPT-5.2 Codex", "1.75", "14", "0.175", "0"},
    {"gpt-5.3-codex", "GPT-5.3 Codex", "1.75", "14", "0.175", "0"},
    {"gpt-5.3-codex-spark", "GPT-5.3 Codex Spark", "0.50", "4", "0.05", "0"},
    {"gpt-5.3-codex-low", "GPT-5.3 Codex", "1.75", "14", "0.175", "0"},
    {"gpt-5.3-codex-medium", "GPT-5.3 Codex", "1.75", "14", "0.175", "0"},
    {"gpt-5.3-codex-high", "GPT-5.3 Codex", "1.75", "14", "0.175", "0"},
    {"gpt-5.3-codex-xhigh", "GPT-5.3 Codex", "1.75", "14", "0.175", "0"},
    {"gpt-5.1", "GPT-5.1", "1.25", "10", "0.125", "0"},
    {"gpt-5.1-low", "GPT-5.1", "1.25", "10", "0.125", "0"},
    {"gpt-5.1-medium", "GPT-5.1", "1.25", "10", "0.125", "0"},
    {"gpt-5.1-high", "GPT-5.1", "1.25", "10", "0.125", "0"},
    {"gpt-5.1-minimal", "GPT-5.1", "1.25", "10", "0.125", "0"},
    {"gpt-5.1-codex", "GPT-5.1 Codex", "1.25", "10", "0.125", "0"},
    {"gpt-5.1-codex-mini", "GPT-5.1 Codex Mini", "0.25", "2", "0.025", "0"},
    {"gpt-5.1-codex-max", "GPT-5.1 Codex", "1.25", "10", "0.125", "0"},
    {"gpt-5.1-codex-max-high", "GPT-5.1 Codex", "1.25", "10", "0.125", "0"},
    {"gpt-5.1-codex-max-xhigh", "GPT-5.1 Codex", "1.25", "10", "0.125", "0"},
    {"gpt-5", "GPT-5", "1.25", "10", "0.125", "0"},
    {"gpt-5-low", "GPT-5", "1.25", "10", "0.125", "0"},
    {"gpt-5-medium", "GPT-5", "1.25", "10", "0.125", "0"},
    {"gpt-5-high", "GPT-5", "1.25", "10", "0.125", "0"},
    {"gpt-5-minimal", "GPT-5", "1.25", "10", "0.125", "0"},
    {"gpt-5-codex", "GPT-5 Codex", "1.25", "10", "0.125", "0"},
    {"gpt-5-codex-low", "GPT-5 Codex", "1.25", "10", "0.125", "0"},
    {"gpt-5-codex-medium", "GPT-5 Codex", "1.25", "10", "0.125", "0"},
    {"gpt-5-codex-high", "GPT-5 Codex", "1.25", "10", "0.125", "0"},
    {"gpt-5-codex-mini", "GPT-5 Codex Mini", "0.25", "2", "0.025", "0"},
    {"gpt-5-codex-mini-medium", "GPT-5 Codex Mini", "0.25", "2", "0.025", "0"},
    {"gpt-5-codex-mini-high", "GPT-5 Codex Mini", "0.25", "2", "0.025", "0"},
    {"o3", "OpenAI o3", "2", "8", "0.50", "0"},
    {"o4-mini", "OpenAI o4-mini", "1.10", "4.40", "0.275", "0"},
    {"gpt-4.1", "GPT-4.1", "2", "8", "0.50", "0"},
    {"gpt-4.1-mini", "GPT-4.1 Mini", "0.40", "1.60", "0.10", "0"},
    {"gpt-4.1-nano", "GPT-4.1 Nano", "0.10", "0.40", "0.025", "0"},
    {"gemini-3.6-flash", "Gemini 3.6 Flash", "1.50", "9.00", "0.15", "0"},
    {"gemini-3.5-flash", "Gemini 3.5 Flash", "1.50", "9.00", "0.15", "0"},
    {"gemini-3.5-flash-lite", "Gemini 3.5 Flash Lite", "0.25", "1.50", "0.025", "0"},
    {"gemini-3.1-pro-preview", "Gemini 3.1 Pro Preview", "2", "12", "0.20", "0"},
    {"gemini-3.1-flash-lite", "Gemini 3.1 Flash Lite", "0.25", "1.50", "0.025", "0"},
    {"gemini-3.1-flash-lite-preview", "Gemini 3.1 Flash Lite Preview", "0.25", "1.50", "0.025", "0"},
    {"gemini-3-pro-preview", "Gemini 3 Pro Preview", "2", "12", "0.2", "0"},
    {"gemini-3-flash-preview", "Gemini 3 Flash Preview", "0.50", "3", "0.05", "0"},
    {"gemini-2.5-pro", "Gemini 2.5 Pro", "1.25", "10", "0.125", "0"},
    {"gemini-2.5-flash", "Gemini 2.5 Flash", "0.30", "2.50", "0.03", "0"},
    {"gemini-2.5-flash-lite", "Gemini 2.5 Flash Lite", "0.10", "0.40", "0.01", "0"},
    {"gemini-2.0-flash", "Gemini 2.0 Flash", "0.10", "0.40", "0.025", "0"},
    {"step-3.7-flash", "Step 3.7 Flash", "0.20", "0.80", "0.04", "0"},
    {"step-3.5-flash", "Step 3.5 Flash", "0.10", "0.30", "0.02", "0"},
    {"step-3.5-flash-2603", "Step 3.5 Flash", "0.10", "0.30", "0.02", "0"},
    {"doubao-seed-2-1-pro", "Doubao Seed 2.1 Pro", "0.47", "2.37", "0.09", "0"},
    {"doubao-seed-2-1-turbo", "Doubao Seed 2.1 Turbo", "0.12", "0.60", "0.024", "0"},
    {"doubao-seed-code", "Doubao Seed Code", "0.17", "1.11", "0.02", "0"},
    {"doubao-seed-2-0-pro", "Doubao Seed 2.0 Pro", "0.47", "2.37", "0.09", "0"},
    {"doubao-seed-2-0-code", "Doubao Seed 2.0 Code", "0.47", "2.37", "0.09", "0"},
    {"doubao-seed-2-0-code-preview-latest", "Doubao Seed 2.0 Code Preview", "0.47", "2.37", "0.09", "0"},
    {"doubao-seed-2-0-lite", "Doubao Seed 2.0 Lite", "0.08", "0.50", "0.017", "0"},
    {"doubao-seed-2-0-mini", "Doubao Seed 2.0 Mini", "0.03", "0.31", "0.0056", "0"},
    {"deepseek-v3.2", "DeepSeek V3.2", "0.28", "0.42", "0.028", "0"},
    {"deepseek-v3.1", "DeepSeek V3.1", "0.55", "1.67", "0.055", "0"},
    {"deepseek-v3", "DeepSeek V3", "0.28", "1.11", "0.028", "0"},
    {"deepseek-chat", "DeepSeek Chat", "0.14", "0.28", "0.0028", "0"},
    {"deepseek-reasoner", "DeepSeek Reasoner", "0.14", "0.28", "0.0028", "0"},
    {"deepseek-v4-flash", "DeepSeek V4 Flash", "0.14", "0.28", "0.0028", "0"},
    {"deepseek-v4-pro", "DeepSeek V4 Pro", "0.435", "0.87", "0.003625", "0"},
    {"kimi-k2-thinking", "Kimi K2 Thinking", "0.55", "2.20", "0.10", "0"},
    {"kimi-k2-0905", "Kimi K2", "0.55", "2.20", "0.10", "0"},
    {"kimi-k2-turbo", "Kimi K2 Turbo", "1.11", "8.06", "0.14", "0"},
    {"kimi-k2.5", "Kimi K2.5", "0.60", "3.00", "0.10", "0"},
    {"kimi-k2.6", "Kimi K2.6", "0.60", "3.00", "0.10", "0"},
    {"kimi-k2.7-code", "Kimi K2.7 Code", "0.60", "3.00", "0.10", "0"},
    {"kimi-k2.7-code-highspeed", "Kimi K2.7 Code Highspeed", "1.20", "6.00", "0.20", "0"},
    {"kimi-k3", "Kimi K3", "3.00", "15.00", "0.30", "0"},
    {"k3", "Kimi K3", "3.00", "15.00", "0.30", "0"},
    {"hunyuan-hy3", "Hunyuan Hy3", "0.30", "1.20", "0.06", "0"},
    {"hy3", "Hunyuan Hy3", "0.30", "1.20", "0.06", "0"},
    {"minimax-m2.1", "MiniMax M2.1", "0.27", "0.95", "0.03", "0"},
    {"minimax-m2.1-lightning", "MiniMax M2.1 Lightning", "0.27", "2.33", "0.03", "0"},
    {"minimax-m2", "MiniMax M2", "0.27", "0.95", "0.03", "0"},
    {"minimax-m2.5", "MiniMax M2.5", "0.15", "0.95", "0.03", "0"},
    {"minimax-m2.5-lightning", "MiniMax M2.5 Lightning", "0.30", "2.40", "0.03", "0"},
    {"minimax-m2.7", "MiniMax M2.7", "0.30", "1.20", "0.06", "0.375"},
    {"minimax-m2.7-highspeed", "MiniMax M2.7 Highspeed", "0.60", "2.40", "0.06", "0.375"},
    {"minimax-m3", "MiniMax M3", "0.30", "1.20", "0.06", "0"},
    {"glm-4.7", "GLM-4.7", "0.6", "2.2", "0.11", "0"},
    {"glm-4.6", "GLM-4.6", "0.6", "2.2", "0.11", "0"},
    {"glm-5", "GLM-5", "1", "3.2", "0.2", "0"},
    {"glm-5.1", "GLM-5.1", "1.4", "4.4", "0.26", "0"},
    {"glm-5.2", "GLM-5.2", "1.4", "4.4", "0.26", "0"},
    {"glm-5-turbo", "GLM-5 Turbo", "0.6", "2.2", "0.11", "0"},
    {"glm-5v-turbo", "GLM-5V Turbo", "0.6", "2.2", "0.11", "0"},
    {"mimo-v2-flash", "MiMo V2 Flash", "0.09", "0.29", "0.009", "0"},
    {"mimo-v2-pro", "MiMo V2 Pro", "0.435", "0.87", "0.0036", "0"},
    {"mimo-v2.5", "MiMo V2.5", "0.14", "0.29", "0.0028", "0"},
    {"mimo-v2.5-pro", "MiMo V2.5 Pro", "0.435", "0.87", "0.0036", "0"},
    {"qwen3.8-max", "Qwen3.8 Max", "2", "6", "0.25", "2.50"},
    {"qwen3.7-max", "Qwen3.7 Max", "1.20", "6", "0.24", "0"},
    {"qwen3.7-plus", "Qwen3.7 Plus", "0.40", "2.40", "0.08", "0"},
    {"qwen3.6-plus", "Qwen3.6 Plus", "0.325", "1.95", "0.065", "0"},
    {"qwen3.6-flash", "Qwen3.6 Flash", "0.05", "0.40", "0.01", "0"},
    {"qwen3.5-plus", "Qwen3.5 Plus", "0.26", "1.56", "0.052", "0"},
    {"qwen3-max", "Qwen3 Max", "0.78", "3.90", "0", "0"},
    {"qwen3-235b-a22b", "Qwen3 235B A22B", "0.29", "1.14", "0", "0"},
    {"qwen3-coder-plus", "Qwen3 Coder Plus", "0.65", "3.25", "0.13", "0"},
    {"qwen3-coder-480b", "Qwen3 Coder 480B", "0.86", "3.43", "0", "0"},
    {"qwen3-coder-480b-a35b-instruct", "Qwen3 Coder 480B", "0.86", "3.43", "0", "0"},
    {"qwen3-coder-flash", "Qwen3 Coder Flash", "0.195", "0.975", "0.039", "0"},
    {"qwen3-coder-next", "Qwen3 Coder Next", "0.30", "1.50", "0.06", "0"},
    {"qwq-plus", "QwQ Plus", "0.23", "0.57", "0", "0"},
    {"qwq-32b", "QwQ 32B", "0.29", "0.86", "0", "0"},
    {"qwen3-32b", "Qwen3 32B", "0.29", "1.14", "0", "0"},
    {"grok-4.5", "Grok 4.5", "3", "15", "0.75", "0"},
    {"grok-4.5-build", "Grok 4.5 Build", "3", "15", "0.75", "0"},
    {"grok-4.3", "Grok 4.3", "3", "15", "0.75", "0"},
    {"grok-4.20-0309-reasoning", "Grok 4.20 Reasoning", "1.25", "2.50", "0.20", "0"},
    {"grok-4.20-0309-non-reasoning", "Grok 4.20", "1.25", "2.50", "0.20", "0"},
    {"grok-4-1-fast-reasoning", "Grok 4.1 Fast Reasoning", "0.20", "0.50", "0.05", "0"},
    {"grok-4-1-fast-non-reasoning", "Grok 4.1 Fast", "0.20", "0.50", "0.05", "0"},
    {"grok-4", "Grok 4", "3", "15", "0.75", "0"},
    {"grok-code-fast-1", "Grok Build 0.1 (Code Fast Alias)", "1", "2", "0.20", "0"},
    {"grok-build-0.1", "Grok Build 0.1", "1", "2", "0.20", "0"},
    {"grok-3", "Grok 3", "3", "15", "0.75", "0"},
    {"grok-3-mini", "Grok 3 Mini", "0.30", "0.50", "0.075", "0"},
    {"mistral-medium-3.5", "Mistral Medium 3.5", "0.40", "2", "0.04", "0"},
    {"mistral-small-4", "Mistral Small 4", "0.10", "0.30", "0.01", "0"},
    {"devstral-small-2-2512", "Devstral Small 2", "0.10", "0.30", "0.01", "0"},
    {"magistral-small", "Magistral Small", "0.50", "1.50", "0", "0"},
    {"codestral-2508", "Codestral", "0.30", "0.90", "0", "0"},
    {"devstral-small-1.1", "Devstral Small 1.1", "0.10", "0.30", "0", "0"},
    {"devstral-2-2512", "Devstral 2", "0.40", "2", "0.04", "0"},
    {"devstral-medium", "Devstral Medium", "0.40", "2", "0", "0"},
    {"mistral-large-3-2512", "Mistral Large 3", "0.50", "1.50", "0.05", "0"},
    {"mistral-medium-3.1", "Mistral Medium 3.1", "0.40", "2", "0", "0"},
    {"mistral-small-3.2-24b", "Mistral Small 3.2", "0.10", "0.30", "0", "0"},
    {"magistral-medium", "Magistral Medium", "2", "5", "0", "0"},
    {"command-a", "Cohere Command A", "2.50", "10", "0", "0"},
    {"command-r-plus", "Cohere Command R+", "2.50", "10", "0", "0"},
    {"command-r", "Cohere Command R", "0.15", "0.60", "0", "0"},
    {"o3-pro", "OpenAI o3-pro", "20", "80", "0", "0"},
    {"o3-mini", "OpenAI o3-mini", "0.55", "2.20", "0.55", "0"},
    {"o1", "OpenAI o1", "15", "60", "7.50", "0"},
    {"o1-mini", "OpenAI o1-mini", "1.10", "4.40", "0.55", "0"},
    {"codex-mini", "Codex Mini", "0.75", "3", "0.025", "0"},
    {"gpt-5-mini", "GPT-5 Mini", "0.25", "2", "0.025", "0"},
    {"gpt-5-nano", "GPT-5 Nano", "0.05", "0.40", "0.005", "0"},
};

// Ordered: an entry may lead to a later one (gpt-5.6-sol passes entries 8 and
// 33 in one run).
constexpr PriceRepair kPriceRepairs[] = {
    {{"gpt-5.6-luna", "GPT-5.6 Luna", "0.20", "1.20", "0.02", "0.25"}, "1", "6", "0.10", "1.25"},
    {{"gpt-5.6-luna", "GPT-5.6 Luna", "0.20", "1.20", "0.02", "0.25"}, "1", "6", "0.10", "0"},
    {{"gpt-5.6-terra", "GPT-5.6 Terra", "2", "12", "0.20", "2.50"}, "2.50", "15", "0.25", "3.125"},
    {{"gpt-5.6-terra", "GPT-5.6 Terra", "2", "12", "0.20", "2.50"}, "2.50", "15", "0.25", "0"},
    {{"deepseek-chat", "DeepSeek Chat", "0.14", "0.28", "0.0028", "0"}, "0.27", "1.10", "0.07", "0"},
    {{"deepseek-reasoner", "DeepSeek Reasoner", "0.14", "0.28", "0.0028", "0"}, "0.55", "2.19", "0.14", "0"},
    {{"minimax-m3", "MiniMax M3", "0.30", "1.20", "0.06", "0"}, "0.60", "2.40", "0.12", "0"},
    {{"gpt-5.6-sol", "GPT-5.6 Sol", "5", "30", "0.50", "6.25"}, "5", "30", "0.50", "0"},
    {{"glm-4.7", "GLM-4.7", "0.6", "2.2", "0.11", "0"}, "0.39", "1.75", "0.04", "0"},
    {{"glm-4.6", "GLM-4.6", "0.6", "2.2", "0.11", "0"}, "0.28", "1.11", "0.03", "0"},
    {{"grok-4.20-0309-reasoning", "Grok 4.20 Reasoning", "1.25", "2.50", "0.20", "0"}, "2", "6", "0.20", "0"},
    {{"grok-4.20-0309-non-reasoning", "Grok 4.20", "1.25", "2.50", "0.20", "0"}, "2", "6", "0.20", "0"},
    {{"kimi-k2.5", "Kimi K2.5", "0.60", "3.00", "0.10", "0"}, "0.60", "2.50", "0.10", "0"},
    {{"minimax-m2.5", "MiniMax M2.5", "0.15", "0.95", "0.03", "0"}, "0.12", "0.95", "0.03", "0"},
    {{"devstral-2-2512", "Devstral 2", "0.40", "2", "0.04", "0"}, "0.40", "0.90", "0.04", "0"},
    {{"doubao-seed-2-0-lite", "Doubao Seed 2.0 Lite", "0.08", "0.50", "0.017", "0"}, "0.25", "2", "0", "0"},
    {{"doubao-seed-2-0-pro", "Doubao Seed 2.0 Pro", "0.47", "2.37", "0.09", "0"}, "0.47", "2.37", "0", "0"},
    {{"doubao-seed-2-0-code", "Doubao Seed 2.0 Code", "0.47", "2.37", "0.09", "0"}, "0.47", "2.37", "0", "0"},
    {{"doubao-seed-2-0-code-preview-latest", "Doubao Seed 2.0 Code Preview", "0.47", "2.37", "0.09", "0"},
     "0.47",
     "2.37",
     "0",
     "0"},
    {{"doubao-seed-2-0-mini", "Doubao Seed 2.0 Mini", "0.03", "0.31", "0.0056", "0"},
     "0.03",
     "0.31",
     "0",
     "0"},
    {{"mimo-v2-pro", "MiMo V2 Pro", "0.435", "0.87", "0.0036", "0"}, "1", "3", "0", "0"},
    {{"mimo-v2.5", "MiMo V2.5", "0.14", "0.29", "0.0028", "0"}, "0.09", "0.29", "0.009", "0"},
    {{"mimo-v2.5-pro", "MiMo V2.5 Pro", "0.435", "0.87", "0.0036", "0"}, "1", "3", "0", "0"},
    {{"qwen3.6-plus", "Qwen3.6 Plus", "0.325", "1.95", "0.065", "0"}, "0.325", "1.95", "0", "0"},
    {{"qwen3.5-plus", "Qwen3.5 Plus", "0.26", "1.56", "0.052", "0"}, "0.26", "1.56", "0", "0"},
    {{"qwen3-coder-plus", "Qwen3 Coder Plus", "0.65", "3.25", "0.13", "0"}, "0.65", "3.25", "0", "0"},
    {{"qwen3-coder-flash", "Qwen3 Coder Flash", "0.195", "0.975", "0.039", "0"}, "0.195", "0.975", "0", "0"},
    {{"deepseek-v4-flash", "DeepSeek V4 Flash", "0.14", "0.28", "0.0028", "0"}, "0.14", "0.28", "0.028", "0"},
    {{"deepseek-v4-pro", "DeepSeek V4 Pro", "0.435", "0.87", "0.003625", "0"}, "1.68", "3.36", "0.14", "0"},
    {{"glm-5", "GLM-5", "1", "3.2", "0.2", "0"}, "0.72", "2.30", "0", "0"},
    {{"glm-5.1", "GLM-5.1", "1.4", "4.4", "0.26", "0"}, "0.95", "3.15", "0", "0"},
    {{"grok-code-fast-1", "Grok Build 0.1 (Code Fast Alias)", "1", "2", "0.20", "0"},
     "0.20",
     "1.50",
     "0.02",
     "0"},
    {{"gpt-5.6-sol", "GPT-5.6 Sol", "4", "20", "0.40", "5"}, "5", "30", "0.50", "6.25"},
    {{"gpt-5.6", "GPT-5.6 Sol", "4", "20", "0.40", "5"}, "5", "30", "0.50", "6.25"},
    {{"gpt-5.6-low", "GPT-5.6 Sol", "4", "20", "0.40", "5"}, "5", "30", "0.50", "6.25"},
    {{"gpt-5.6-medium", "GPT-5.6 Sol", "4", "20", "0.40", "5"}, "5", "30", "0.50", "6.25"},
    {{"gpt-5.6-high", "GPT-5.6 Sol", "4", "20", "0.40", "5"}, "5", "30", "0.50", "6.25"},
    {{"gpt-5.6-xhigh", "GPT-5.6 Sol", "4", "20", "0.40", "5"}, "5", "30", "0.50", "6.25"},
    {{"gpt-5.6-minimal", "GPT-5.6 Sol", "4", "20", "0.40", "5"}, "5", "30", "0.50", "6.25"},
};

}  // namespace

// The span looks into a constant table with static storage, so it stays valid for the whole run
// and the caller owns nothing. The same holds for the repairs below.
std::span<const PriceRow> builtin_model_prices() { return kBuiltinPrices; }
// Entries come in the order in which repair_model_pricing applies them. Code that replays them
// must keep that order, since one entry can produce the prices that a later one looks for.
std::span<const PriceRepair> model_price_repairs() { return kPriceRepairs; }

// Offers every built-in row to the table and lets the database skip those whose model id is
// already taken, so prices edited by hand survive. It opens no transaction of its own: on a
// failure the rows inserted before it stay unless the caller has a transaction to roll back, as
// repair_model_pricing does. It works on the connection it is given and takes no lock.
AppResult<void> seed_model_pricing(Connection& conn) {
  // Prepared once and run again for each row of the table. OR IGNORE turns a conflict on a unique
  // key into a skipped row instead of an error, which is what makes a second seeding harmless. The
  // six placeholders follow the argument order of the bind_all call below.
  auto stmt = conn.prepare(
      "INSERT OR IGNORE INTO model_pricing ( model_id, display_name, input_cost_per_million, "
      "output_cost_per_million, "
      "cache_read_cost_per_million, cache_creation_cost_per_million ) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  if (!stmt) return fail(AppError::database("准备模型定价语句失败。\n" + stmt.error().message));
  // Sums what run() reports for each row: 1 for a row that went in, 0 for one that was ignored. A
  // table that lacks two built-in ids therefore ends with 2, however many rows were offered.
  std::int64_t inserted = 0;
  // The reset at the top of each round is needed because SQLite refuses new bindings on a
  // statement that has been stepped and not reset.
  for (const auto& row : kBuiltinPrices) {
    (void)stmt->reset();
    auto ok = stmt->bind_all(row.model_id, row.display_name, row.input, row.output, row.cache_read,
                             row.cache_creation);
    // `ok` carries the outcome of both steps: a failed bind skips the run, and a failed run is
    // written back into it, so that a single test below reports either one.
    if (ok) {
      auto ran = stmt->run();
      if (ran) {
        inserted += *ran;
      } else {
        // Only the error is taken over; the count in `ran` has a different result type and cannot
        // be assigned to `ok` directly.
        ok = fail(ran.error());
      }
    }
    // The first failure ends the seeding and the remaining rows are not tried. The engine's own
    // message is kept after the line break.
    if (!ok) return fail(AppError::database("插入模型定价失败。\n" + ok.error().message));
  }
  // Silent when nothing was added, for instance when seeding runs only because an old price has to
  // be repaired.
  if (inserted > 0) spdlog::info("已插入 {} 条默认模型定价数据", inserted);
  return {};
}

namespace {

/// Whether a built-in price has no row yet.
AppResult<bool> builtin_price_missing(Connection& conn) {
  // Reads all stored ids in one pass and compares them in memory, instead of sending one query for
  // each built-in row.
  auto stmt = conn.prepare("SELECT model_id FROM model_pricing");
  if (!stmt) return fail(AppError::database("读取模型定价失败。\n" + stmt.error().message));
  // Holds copies of the ids, because the text of a column is gone once the statement moves to its
  // next row.
  std::unordered_set<std::string> stored;
  for (;;) {
    auto more = stmt->step();
    if (!more) return fail(AppError::database("读取模型定价失败。\n" + more.error().message));
    // A false step means the rows are used up. An empty table gets here in the first round with an
    // empty set, and every built-in price then counts as missing.
    if (!*more) break;
    // column_text accepts text values only, so a stored id that is NULL or a number ends the check
    // with an error instead of being skipped.
    auto id = stmt->column_text(0);
    if (!id) return fail(AppError::database("读取模型定价失败。\n" + id.error().message));
    stored.insert(std::move(*id));
  }
  // Stops at the first built-in id that is not stored. Rows for other models are not looked at, so
  // models added by the user have no influence. A built-in row that was deleted counts as missing
  // and is inserted again at the next repair. The set looks up std::string keys, hence the
  // conversion from the view.
  return std::any_of(std::begin(kBuiltinPrices), std::end(kBuiltinPrices),
                     [&](const PriceRow& row) { return !stored.contains(std::string(row.model_id)); });
}

/// Whether a row still holds a built-in price that a repair replaces.
AppResult<bool> outdated_price_stored(Connection& conn) {
  // EXISTS yields exactly one row holding 0 or 1, whether or not a price matches. That is why the
  // result of step() is tested below only for an error and not for the end of the rows. The id and
  // all four prices must match. A gpt-5.6-luna row with 1, 6, 0.10 and 1.25 matches the first
  // repair, while the same row with an output price of 7 matches none and is treated as the user's
  // own.
  auto stmt = conn.prepare(
      "SELECT EXISTS(SELECT 1 FROM model_pricing WHERE model_id = ?1 AND input_cost_per_million = ?2 AND "
      "output_cost_per_million = ?3 AND cache_read_cost_per_million = ?4 AND "
      "cache_creation_cost_per_million = ?5)");
  if (!stmt) return fail(AppError::database("读取模型定价失败。\n" + stmt.error().message));
  // One probe for each repair, ending at the first hit. The reset is required here because step()
  // leaves the statement standing on its row, and SQLite rejects bindings in that state.
  for (const auto& r : kPriceRepairs) {
    (void)stmt->reset();
    // Only the id of the new row is used; its new prices play no part in the question of whether
    // the old ones are still stored.
    if (auto ok = stmt->bind_all(r.updated.model_id, r.old_input, r.old_output, r.old_cache_read,
                                 r.old_cache_creation);
        !ok) {
      return fail(AppError::database("读取模型定价失败。\n" + ok.error().message));
    }
    auto row = stmt->step();
    if (!row) return fail(AppError::database("读取模型定价失败。\n" + row.error().message));
    auto found = stmt->column_int(0);
    if (!found) return fail(AppError::database("读取模型定价失败。\n" + found.error().message));
    // One match is enough, since repair_model_pricing then runs the whole list. Leaving with the
    // statement still on its row is fine: its destructor resets or finalises it, which ends the
    // read before the caller opens a transaction.
    if (*found != 0) return true;
  }
  // Also the answer when the table is empty, because no old price can match there.
  return false;
}

}  // namespace

// Brings the price table up to date in two stages: a read-only check, then one transaction that
// inserts missing rows and replaces old built-in prices. Every early return after the transaction
// has begun lets its destructor roll back, so a failure leaves neither new rows nor half of the
// repairs. Running it again on a current table changes nothing.
AppResult<void> repair_model_pricing(Database& db) {
  // The lock object stays in scope until the method returns, so the checks and the writes that
  // depend on them happen under one lock. `conn` is borrowed from it and must not be kept longer.
  auto lock = db.lock("lk_dev_lib::database::schema");
  Connection& conn = lock.conn();
  // Every opening comes here: a file whose built-in prices are all present and current
  // is only read, so the start-up takes no write lock for them.
  auto missing = builtin_price_missing(conn);
  // The error is passed on as it is, because the check has already put its own context in front of
  // the engine's message.
  if (!missing) return fail(missing.error());
  auto outdated = outdated_price_stored(conn);
  if (!outdated) return fail(outdated.error());
  // Either finding leads through both steps below, which are harmless where there is nothing to
  // do: seeding skips stored ids and an update without a matching row changes nothing.
  if (!*missing && !*outdated) return {};

  // Starts a deferred transaction, or a savepoint when the connection is already inside one. In
  // the second case the outer transaction still decides whether the changes last.
  auto tx = Transaction::begin(conn);
  if (!tx) return fail(AppError::database("开启模型定价事务失败。\n" + tx.error().message));
  // Missing rows go in first with current prices. None of the built-in rows equals an old price in
  // the repair list, so the updates that follow leave fresh rows alone.
  if (auto ok = seed_model_pricing(conn); !ok) return ok;
  // ?2 to ?6 are the new values; ?1 and ?7 to ?10 pick the row and require all four old prices to
  // be unchanged. A row in which the user edited even one price is left as it is. The display name
  // is not part of the condition, so a renamed row with old prices gets the built-in name back.
  auto stmt = conn.prepare(
      "UPDATE model_pricing SET display_name = ?2, input_cost_per_million = ?3, output_cost_per_million = "
      "?4, "
      "cache_read_cost_per_million = ?5, cache_creation_cost_per_million = ?6 WHERE model_id = ?1 AND "
      "input_cost_per_million = ?7 AND output_cost_per_million = ?8 AND cache_read_cost_per_million = ?9 AND "
      "cache_creation_cost_per_million = ?10");
  if (!stmt) return fail(AppError::database("准备模型定价语句失败。\n" + stmt.error().message));
  // The order of the table matters. A gpt-5.6-sol row stored as 5, 30, 0.50 and 0 first becomes 5,
  // 30, 0.50 and 6.25, and the later entry for the same id turns that into 4, 20, 0.40 and 5. With
  // the two entries swapped, this run would stop at the middle price.
  for (const auto& r : kPriceRepairs) {
    (void)stmt->reset();
    // Ten values in placeholder order: id, name and four new prices, then the four old ones. All
    // are strings, so the compiler cannot notice two that trade places, and a mix-up would simply
    // match no row or store wrong prices.
    auto ok = stmt->bind_all(r.updated.model_id, r.updated.display_name, r.updated.input, r.updated.output,
                             r.updated.cache_read, r.updated.cache_creation, r.old_input, r.old_output,
                             r.old_cache_read, r.old_cache_creation);
    if (ok) {
      auto ran = stmt->run();
      // The count of changed rows is ignored on purpose: 0 is the usual result for a repair whose
      // old price is not stored.
      if (!ran) ok = fail(ran.error());
    }
    // Names the model in the message, since the same statement runs for the whole list. The return
    // rolls back the seeding and the earlier repairs too.
    if (!ok) {
      return fail(AppError::database(
          fmt::format("修复模型 {} 定价失败。\n{}", r.updated.model_id, ok.error().message)));
    }
  }
  // Assigning an empty Statement releases the finished one, so it is reset and back in the cache,
  // or finalised, before the transaction ends.
  stmt = Statement();
  // A failed commit leaves the transaction object active, and its destructor then sends the
  // rollback.
  if (auto ok = tx->commit(); !ok)
    return fail(AppError::database("提交模型定价事务失败。\n" + ok.error().message));
  return {};
}

}  // namespace larkspan::database::schema
