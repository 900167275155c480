// The records of workspace administration: the overview, invitations and credits the
// service answers with, and the two request bodies. Read strictly (exact keys, required
// or defaulted, no fractions) and written with every key. Used by the admin client.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/support/record.hpp"

namespace larkspan::workspace::admin {

struct OverviewWorkspace {
  std::string id;
  std::string name;
  std::string kind;
  std::string plan;
  std::string status;
  std::uint32_t seat_limit = 0;
  std::uint32_t seat_count = 0;
  std::optional<std::string> plan_expires_at;
  static constexpr auto schema() {
    using namespace record;
    using S = OverviewWorkspace;
    return define("OverviewWorkspace", field("id", &S::id), field("name", &S::name).defaulted(),
                  field("kind", &S::kind).defaulted(), field("plan", &S::plan).defaulted(),
                  field("status", &S::status).defaulted(), field("seatLimit", &S::seat_limit).defaulted(),
                  field("seatCount", &S::seat_count).defaulted(),
                  field("planExpiresAt", &S::plan_expires_at).write_null());
  }
};

struct OverviewMember {
  std::string role;
  std::optional<std::string> joined_at;
  static constexpr auto schema() {
    using namespace record;
    return define("OverviewMember", field("role", &OverviewMember::role).defaulted(),
                  field("joinedAt", &OverviewMember::joined_at).write_null());
  }
};

struct OverviewAccount {
  std::optional<std::string> email;
  std::optional<std::string> display_name;
  bool verified = false;
  static constexpr auto schema() {
    using namespace record;
    return define("OverviewAccount", field("email", &OverviewAccount::email).write_null(),
                  field("displayName", &OverviewAccount::display_name).write_null(),
                  field("verified", &OverviewAccount::verified).defaulted());
  }
};

struct OverviewInvitations {
  bool allowed = false;
  std::optional<std::string> reason;
  static constexpr auto schema() {
    using namespace record;
    return define("OverviewInvitations", field("allowed", &OverviewInvitations::allowed).defaulted(),
                  field("reason", &OverviewInvitations::reason).write_null());
  }
};

struct WorkspaceOverview {
  OverviewWorkspace workspace;
  OverviewMember member;
  OverviewAccount account;
  OverviewInvitations invitations;
  static constexpr auto schema() {
    using namespace record;
    using S = WorkspaceOverview;
    return define("WorkspaceOverview", field("workspace", &S::workspace), field("member", &S::member),
                  field("account", &S::account), field("invitations", &S::invitations));
  }
};

struct WorkspaceInvitation {
  std::string id;
  std::string status;
  std::uint32_t max_uses = 0;
  std::uint32_t use_count = 0;
  std::string expires_at;
  std::string created_at;
  bool link_available = false;
  std::int64_t revision = 0;
  static constexpr auto schema() {
    using namespace record;
    using S = WorkspaceInvitation;
    return define(
        "WorkspaceInvitation", field("id", &S::id), field("status", &S::status).defaulted(),
        field("maxUses", &S::max_uses).defaulted(), field("useCount", &S::use_count).defaulted(),
        field("expiresAt", &S::expires_at).defaulted(), field("createdAt", &S::created_at).defaulted(),
        field("linkAvailable", &S::link_available).defaulted(), field("revision", &S::revision).defaulted());
  }
};

struct InvitationList {
  std::vector<WorkspaceInvitation> invitations;
  static constexpr auto schema() {
    using namespace record;
    return define("InvitationList", field("invitations", &InvitationList::invitations).defaulted());
  }
};

struct CreatedWorkspaceInvitation {
  WorkspaceInvitation invitation;
  std::string code;
  std::string link;
  static constexpr auto schema() {
    using namespace record;
    using S = CreatedWorkspaceInvitation;
    return define("CreatedWorkspaceInvitation", field("invitation", &S::invitation), field("code", &S::code),
                  field("link", &S::link));
  }
};

struct WorkspaceInvitationLink {
  std::string id;
  std::string code;
  std::string link;
  std::string expires_at;
  static constexpr auto schema() {
    using namespace record;
    using S = WorkspaceInvitationLink;
    return define("WorkspaceInvitationLink", field("id", &S::id), field("code", &S::code),
                  field("link", &S::link), field("expiresAt", &S::expires_at).defaulted());
  }
};

struct CreateInvitationBody {
  std::uint32_t max_uses = 0;
  std::uint32_t expires_in_days = 0;
  static constexpr auto schema() {
    using namespace record;
    return define("CreateInvitationBody", field("maxUses", &CreateInvitationBody::max_uses),
                  field("expiresInDays", &CreateInvitationBody::expires_in_days));
  }
};

struct CreditPack {
  std::string id;
  std::string name;
  std::int64_t credits = 0;
  std::optional<std::string> currency;
  std::optional<std::int64_t> unit_amount;
  static constexpr auto schema() {
    using namespace record;
    using S = CreditPack;
    return define("CreditPack", field("id", &S::id), field("name", &S::name), field("credits", &S::credits),
                  field("currency", &S::currency).write_null(),
                  field("unitAmount", &S::unit_amount).write_null());
  }
};

struct CreditOrder {
  std::string id;
  std::string kind;
  std::optional<std::string> pack_name;
  std::int64_t credits = 0;
  std::string currency;
  std::int64_t amount_total = 0;
  std::string payment_status;
  bool applied = false;
  std::string created_at;
  static constexpr auto schema() {
    using namespace record;
    using S = CreditOrder;
    return define("CreditOrder", field("id", &S::id), field("kind", &S::kind),
                  field("packName", &S::pack_name).write_null(), field("credits", &S::credits),
                  field("currency", &S::currency), field("amountTotal", &S::amount_total),
                  field("paymentStatus", &S::payment_status), field("applied", &S::applied),
                  field("createdAt", &S::created_at));
  }
};

struct WorkspaceCredits {
  std::string workspace_id;
  std::string workspace_name;
  bool enabled = false;
  bool can_purchase = false;
  bool owner = false;
  std::int64_t balance = 0;
  std::int64_t credits_per_usd = 0;
  std::vector<CreditPack> packs;
  std::vector<CreditOrder> orders;
  static constexpr auto schema() {
    using namespace record;
    using S = WorkspaceCredits;
    return define("WorkspaceCredits", field("workspaceId", &S::workspace_id),
                  field("workspaceName", &S::workspace_name), field("enabled", &S::enabled),
                  field("canPurchase", &S::can_purchase), field("owner", &S::owner),
                  field("balance", &S::balance), field("creditsPerUsd", &S::credits_per_usd),
                  field("packs", &S::packs), field("orders", &S::orders));
  }
};

struct Checkout {
  std::string url;
  static constexpr auto schema() {
    using namespace record;
    return define("Checkout", field("url", &Checkout::url));
  }
};

struct CheckoutBody {
  std::string pack_id;
  static constexpr auto schema() {
    using namespace record;
    return define("CheckoutBody", field("packId", &CheckoutBody::pack_id));
  }
};

}  // namespace larkspan::workspace::admin
