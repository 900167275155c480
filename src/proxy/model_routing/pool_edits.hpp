// The bodies of the model-routing commands: show, expose, hide, remove, edit
// and fetch the current managed connection's model pool, and the learned
// dialect the forwarder reports. Every change is one settings update; every
// check runs before it. Called on the blocking pool (the fetch on the async
// runtime). Failure texts reach the user interface unchanged.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/database.hpp"
#include "proxy/model_routing/model_fetch.hpp"
#include "proxy/model_routing/view.hpp"

namespace larkspan::proxy::model_routing {

using ViewResult = AppResult<ModelRoutingView>;

ViewResult current_view(database::Database& db, bool route_active);
ViewResult set_exposed(database::Database& db, std::string_view model, bool exposed, bool route_active);
ViewResult set_picker_hidden(database::Database& db, std::string_view model, bool hidden, bool route_active);
ViewResult remove_model(database::Database& db, std::string_view model, bool route_active);
ViewResult update_model(database::Database& db, settings::ModelEntry entry, bool route_active);
/// Fetches the gateway's model list and merges it into the stored pool.
boost::asio::awaitable<ViewResult> fetch_gateway_models(std::shared_ptr<database::Database> db,
                                                        bool route_active);

/// The stored pool after a fetch: fetched models first (flags, dialects and
/// manual capabilities kept), then the stored models the user made matter. Runs inside
/// the settings update: reads no settings (`catalogue_name` as `models_dev_facts` takes it).
std::vector<settings::ModelEntry> merge_fetched_models(
    const std::vector<settings::ModelEntry>& stored,
    const std::vector<services::model_fetch::FetchedModel>& fetched, const boost::json::value* catalogue,
    std::string_view catalogue_name);

}  // namespace larkspan::proxy::model_routing
