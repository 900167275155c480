// Failures of a catalogue fetch with their localized texts, and the capped body
// reader that every catalogue-like download of the program uses. Called by the
// /models catalogue, the public model catalogue refresh and other feeds.
// Never reads more than the cap into memory.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <string>
#include <variant>

#include "net/http_client/http_client.hpp"

namespace larkspan::proxy::model_routing {

enum class CatalogSource { Mirror, Official };

struct CatalogError {
  enum class Kind {
    Unreachable,
    HttpStatus,
    Unparsable,
    NoModelsField,
    NoListedModels,
    NotModifiedWithoutCache,
    MirrorUnavailable,
    TooLarge,
    ReadFailed,
    ClientBuild,
  };
  Kind kind = Kind::ReadFailed;
  CatalogSource source = CatalogSource::Mirror;
  std::string detail;
  std::uint16_t status = 0;
  std::uint64_t cap = 0;

  static CatalogError unreachable(CatalogSource source, std::string detail);
  static CatalogError http_status(CatalogSource source, std::uint16_t status, std::string detail);
  static CatalogError unparsable(CatalogSource source, std::string detail);
  static CatalogError no_models_field(CatalogSource source);
  static CatalogError no_listed_models();
  static CatalogError not_modified_without_cache();
  static CatalogError mirror_unavailable(std::string detail);
  static CatalogError too_large(std::uint64_t cap);
  static CatalogError read_failed(std::string detail);
};

/// The error's text in the user-interface language.
std::string catalog_error_text(const CatalogError& error);
std::string catalog_error_text(const CatalogError& error, std::size_t language);

/// The whole body, refusing an announced or received length above `cap`.
boost::asio::awaitable<std::expected<std::string, CatalogError>> read_body_capped(
    http_client::Response& response, std::uint64_t cap);

}  // namespace larkspan::proxy::model_routing
