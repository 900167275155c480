// The JSON records image generation reads: the `image_gen_generate` request,
// the images request the proxy receives on its image routes, the replies of
// OpenAI-style images APIs and of Gemini's generateContent, an image gateway's
// model list, and the transcription reply. Read only, never written; bodies go
// through `record::from_text`, which refuses repeated keys and trailing values.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/support/record.hpp"

namespace larkspan::image_gen {

/// The `request` argument of `image_gen_generate`.
struct GenerateRequest {
  std::string channel;
  std::string prompt;
  std::optional<std::string> model;
  std::optional<std::string> size;
  std::optional<std::string> quality;
  std::optional<std::string> api_format;
  bool use_custom_relay = false;
  std::optional<std::string> base_url;
  std::optional<std::string> api_key;

  static constexpr auto schema() {
    using namespace record;
    using S = GenerateRequest;
    return define("GenerateRequest", field("channel", &S::channel), field("prompt", &S::prompt),
                  field("model", &S::model).defaulted(), field("size", &S::size).defaulted(),
                  field("quality", &S::quality).defaulted(), field("apiFormat", &S::api_format).defaulted(),
                  field("useCustomRelay", &S::use_custom_relay).defaulted(),
                  field("baseUrl", &S::base_url).defaulted(), field("apiKey", &S::api_key).defaulted());
  }
};

/// One input image of an edit.
struct CliImageUrl {
  std::string image_url;

  static constexpr auto schema() {
    using namespace record;
    return define("CliImageUrl", field("image_url", &CliImageUrl::image_url));
  }
};

/// The body of a request on the proxy's image routes.
struct CliImagesRequest {
  std::string prompt;
  std::optional<std::string> model;
  std::optional<std::string> size;
  std::optional<std::string> quality;
  std::optional<std::string> background;
  std::vector<CliImageUrl> images;

  static constexpr auto schema() {
    using namespace record;
    using S = CliImagesRequest;
    return define("CliImagesRequest", field("prompt", &S::prompt), field("model", &S::model).defaulted(),
                  field("size", &S::size).defaulted(), field("quality", &S::quality).defaulted(),
                  field("background", &S::background).defaulted(), field("images", &S::images).defaulted());
  }
};

/// One generated image of an OpenAI-style reply.
struct ImageDatum {
  std::optional<std::string> b64_json;
  std::optional<std::string> url;
  std::optional<std::string> revised_prompt;

  static constexpr auto schema() {
    using namespace record;
    using S = ImageDatum;
    return define("ImageDatum", field("b64_json", &S::b64_json).defaulted(),
                  field("url", &S::url).defaulted(), field("revised_prompt", &S::revised_prompt).defaulted());
  }
};

/// The reply of an OpenAI-style images API.
struct ImagesResponse {
  std::vector<ImageDatum> data;
  std::optional<std::string> size;

  static constexpr auto schema() {
    using namespace record;
    return define("ImagesResponse", field("data", &ImagesResponse::data).defaulted(),
                  field("size", &ImagesResponse::size).defaulted());
  }
};

struct GeminiInlineData {
  std::string data;

  static constexpr auto schema() {
    using namespace record;
    return define("GeminiInlineData", field("data", &GeminiInlineData::data).defaulted());
  }
};

struct GeminiPart {
  std::optional<GeminiInlineData> inline_data;
  std::optional<std::string> text;

  static constexpr auto schema() {
    using namespace record;
    return define("GeminiPart",
                  field("inlineData", &GeminiPart::inline_data).alias("inline_data").defaulted(),
                  field("text", &GeminiPart::text).defaulted());
  }
};

struct GeminiContent {
  std::vector<GeminiPart> parts;

  static constexpr auto schema() {
    using namespace record;
    return define("GeminiContent", field("parts", &GeminiContent::parts).defaulted());
  }
};

struct GeminiCandidate {
  std::optional<GeminiContent> content;
  std::optional<std::string> finish_reason;

  static constexpr auto schema() {
    using namespace record;
    return define("GeminiCandidate", field("content", &GeminiCandidate::content).defaulted(),
                  field("finishReason", &GeminiCandidate::finish_reason).defaulted());
  }
};

struct GeminiPromptFeedback {
  std::optional<std::string> block_reason;

  static constexpr auto schema() {
    using namespace record;
    return define("GeminiPromptFeedback",
                  field("blockReason", &GeminiPromptFeedback::block_reason).defaulted());
  }
};

/// The reply of Gemini's generateContent.
struct GeminiResponse {
  std::vector<GeminiCandidate> candidates;
  std::optional<GeminiPromptFeedback> prompt_feedback;

  static constexpr auto schema() {
    using namespace record;
    return define("GeminiResponse", field("candidates", &GeminiResponse::candidates).defaulted(),
                  field("promptFeedback", &GeminiResponse::prompt_feedback).defaulted());
  }
};

/// One model of an image gateway's list.
struct ModelEntry {
  std::string id;
  std::optional<std::string> owned_by;

  static constexpr auto schema() {
    using namespace record;
    return define("ModelEntry", field("id", &ModelEntry::id),
                  field("owned_by", &ModelEntry::owned_by).defaulted());
  }
};

/// An image gateway's model list; absent or null `data` is none.
struct ModelsResponse {
  std::optional<std::vector<ModelEntry>> data;

  static constexpr auto schema() {
    using namespace record;
    return define("ModelsResponse", field("data", &ModelsResponse::data).defaulted());
  }
};

}  // namespace larkspan::image_gen
