/*
 * Runs the save and message dialogs against fakes: a portal on a private session bus, and a shell
 * script named zenity placed first on PATH. A save takes its answer from the scripted path, then
 * the portal, then zenity if a display is set, and otherwise gives no path. The process
 * environment is the shared state, so a test that opens a dialog clears it first, then starts its
 * fakes, then makes the call. What was sent is read back afterwards from the portal's log or the
 * script's argument file.
 */
#include "platform/dialogs.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>

#include "platform/desktop_portal.hpp"
#include "platform/save_dialog.hpp"
#include "support/desktop_bus/private_session_bus.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace larkspan::platform {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using testing::PrivateSessionBus;
using testing::ScopedEnv;
using testing::wait_for_line;

// Each extension becomes one glob: "png" reaches the portal as the pair [0,"*.png"], and zenity as
// "*.png" inside a single filter argument.
const SaveDialog kImageDialog{{{"Image", {"png", "jpg", "jpeg", "webp"}}}, "cat.png"};

// The key is tested first because at() throws when it is absent; a log line without a method is
// passed over instead.
bool is_save_file(const json::object& line) {
  return line.contains("method") && line.at("method") == "SaveFile";
}

/// No scripted answer and no display: only the bus answers.
struct NoScriptedDialogs {
  ScopedEnv save{"LARKSPAN_SAVE_DIALOG_PATH", std::nullopt};
  ScopedEnv answer{"LARKSPAN_DIALOG_ANSWER", std::nullopt};
  // With both display variables unset, a portal that fails cannot hand over to zenity, so the
  // portal tests see an empty result and open no real window.
  ScopedEnv display{"DISPLAY", std::nullopt};
  ScopedEnv wayland{"WAYLAND_DISPLAY", std::nullopt};
};

TEST(PortalSaveDialog, SendsTheNameAndFiltersAndReturnsTheChosenFile) {
  NoScriptedDialogs scripted;
  PrivateSessionBus bus;
  const auto log = bus.start_fake("portal", {"--answer", "uri:file:///tmp/saved%20images/cat%E2%9C%93.png"});

  // The answer is percent-encoded: %20 becomes the space, and %E2%9C%93 the three UTF-8 bytes of
  // the check mark.
  EXPECT_EQ(show_save_dialog(kImageDialog), std::optional<std::string>("/tmp/saved images/cat✓.png"));

  const auto sent = wait_for_line(log, is_save_file);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->at("parent"), "");
  EXPECT_EQ(sent->at("title"), "");
  const auto& options = sent->at("options").as_object();
  EXPECT_EQ(options.at("current_name"), "cat.png");
  // Comparing the serialized text pins order and nesting. The filters are a list of name and
  // pattern pairs, while the current filter below is one such pair, hence one bracket fewer. The 0
  // marks a glob pattern in the portal's interface.
  EXPECT_EQ(json::serialize(options.at("filters")),
            R"([["Image",[[0,"*.png"],[0,"*.jpg"],[0,"*.jpeg"],[0,"*.webp"]]]])");
  EXPECT_EQ(json::serialize(options.at("current_filter")),
            R"(["Image",[[0,"*.png"],[0,"*.jpg"],[0,"*.jpeg"],[0,"*.webp"]]])");
  EXPECT_TRUE(options.at("handle_token").as_string().starts_with("larkspan"));
}

TEST(PortalSaveDialog, EveryOtherAnswerIsNoPath) {
  NoScriptedDialogs scripted;
  const DialogLimits quick{300ms, 500ms};
  const struct {
    const char* answer;
    // True only where the portal took the request and then stayed silent. In the other cases no
    // request is left open, so no Close may follow.
    bool closes_request;
  } cases[] = {{"cancel", false},
               {"fail", false},
               {"uri:https://example.invalid/cat.png", false},
               {"silent-call", false},
               {"silent-response", true}};
  for (const auto& c : cases) {
    // A new bus for each case keeps the log to that case's calls, so a SaveFile or Close line
    // cannot come from an earlier one.
    PrivateSessionBus bus;
    const auto log = bus.start_fake("portal", {"--answer", c.answer});
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(show_save_dialog(kImageDialog, quick), std::nullopt) << c.answer;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << c.answer;
    EXPECT_TRUE(wait_for_line(log, is_save_file)) << c.answer;
    // A dialog left open past its limit is closed on the portal.
    const auto closed = wait_for_line(
        log, [](const json::object& l) { return l.contains("method") && l.at("method") == "Close"; },
        c.closes_request ? 5000ms : 200ms);
    // That no Close was sent can only be shown by waiting, so those cases wait a short 200 ms,
    // while the case that expects one allows up to 5 s.
    EXPECT_EQ(closed.has_value(), c.closes_request) << c.answer;
  }
}

TEST(PortalSaveDialog, TheScriptedPathComesFirstAndNoPortalMeansCancelled) {
  NoScriptedDialogs scripted;
  PrivateSessionBus bus;
  {
    const auto log = bus.start_fake("portal", {"--answer", "uri:file:///tmp/portal.png"});
    ScopedEnv path("LARKSPAN_SAVE_DIALOG_PATH", "/tmp/scripted.png");
    EXPECT_EQ(show_save_dialog(kImageDialog), std::optional<std::string>("/tmp/scripted.png"));
    // The portal is running and would have given another path, so a log without SaveFile shows it
    // was not even asked.
    EXPECT_FALSE(wait_for_line(log, is_save_file, 300ms));
  }
  // No portal is started on this second bus, the scripted path ended with the scope above, and no
  // display is set for zenity.
  PrivateSessionBus empty;
  EXPECT_EQ(show_save_dialog(kImageDialog), std::nullopt);
}

// A file URI gives a path when its host is empty or localhost. Another host or scheme, a bad or
// cut-off escape, an encoded NUL (which would end a C path early) and a query all give none.
TEST(PortalSaveDialog, FileUris) {
  const struct {
    const char* uri;
    std::optional<std::string> path;
  } cases[] = {
      {"file:///home/u/a.png", "/home/u/a.png"}, {"file://localhost/home/u/a%20b.png", "/home/u/a b.png"},
      {"file:///x/%E6%97%A5.wav", "/x/日.wav"},  {"file://otherhost/x.png", std::nullopt},
      {"file:///x/%zz.png", std::nullopt},       {"file:///x/%00.png", std::nullopt},
      {"file:///x/a%2", std::nullopt},           {"https://host/x.png", std::nullopt},
      {"file:///x.png?y", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(file_uri_path(c.uri), c.path) << c.uri;
}

/// A `zenity` on PATH that records its arguments (one a line) and answers as told.
struct FakeZenity {
  // Both paths and the output are pasted between single quotes in the script, so none of them may
  // contain one. The output is printed without an added newline; callers include their own.
  FakeZenity(const std::filesystem::path& dir, int exit_code, const std::string& output = "")
      : bin(dir / "bin"), args(dir / "zenity-args.txt") {
    std::filesystem::create_directories(bin);
    // Loops reuse the same folder, so arguments left by the previous instance must go or
    // recorded() could return them.
    std::filesystem::remove(args);
    testing::write_file(bin / "zenity", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                                            args.string() + "'\nprintf '%s' '" + output + "'\nexit " +
                                            std::to_string(exit_code) + "\n");
    std::filesystem::permissions(bin / "zenity", std::filesystem::perms::owner_all);
    path.emplace("PATH", bin.string() + ":/usr/bin:/bin");
    display.emplace("DISPLAY", ":99");
  }
  std::string recorded() const { return testing::read_file(args); }
  std::filesystem::path bin, args;
  // Optional because they are set in the constructor's body, once the script exists and is
  // executable. They hold until the object is destroyed, so it must outlive the dialog call.
  std::optional<ScopedEnv> path, display;
};

TEST(ZenityDialogs, SaveDialogWithoutAPortal) {
  NoScriptedDialogs scripted;
  ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  testing::TempHome home;
  {
    FakeZenity zenity(home.path(), 0, "/home/u/Pictures/cat.png\n");
    // The newline that ends zenity's output is not part of the returned path.
    EXPECT_EQ(show_save_dialog(kImageDialog), std::optional<std::string>("/home/u/Pictures/cat.png"));
    EXPECT_EQ(zenity.recorded(),
              "--file-selection\n--save\n--confirm-overwrite\n--filename=cat.png\n"
              "--file-filter=Image | *.png *.jpg *.jpeg *.webp\n");
  }
  // Exit code 1 is zenity's cancel and 5 its timeout; both mean no path.
  for (const int code : {1, 5}) {
    FakeZenity zenity(home.path(), code);
    EXPECT_EQ(show_save_dialog(kImageDialog), std::nullopt) << code;
  }
  {
    // A display without zenity: no dialog at all.
    ScopedEnv path("PATH", (home.path() / "empty").string());
    // A display is set so that the missing program alone decides the result. PATH names a folder
    // this test never creates, which also hides an installed zenity.
    ScopedEnv display("DISPLAY", ":99");
    EXPECT_EQ(show_save_dialog(kImageDialog), std::nullopt);
  }
}

TEST(ZenityDialogs, APortalThatFailsOrNeverTakesTheRequestLeavesItToZenity) {
  NoScriptedDialogs scripted;
  testing::TempHome home;
  for (const char* answer : {"fail", "silent-call"}) {
    PrivateSessionBus bus;
    const auto log = bus.start_fake("portal", {"--answer", answer});
    FakeZenity zenity(home.path(), 0, "/home/u/cat.png\n");
    // The same two answers give no path in EveryOtherAnswerIsNoPath, where no display is set; here
    // the request goes on to zenity.
    EXPECT_EQ(show_save_dialog(kImageDialog, DialogLimits{300ms, 2000ms}),
              std::optional<std::string>("/home/u/cat.png"))
        << answer;
    EXPECT_TRUE(wait_for_line(log, is_save_file)) << answer;
    EXPECT_TRUE(zenity.recorded().starts_with("--file-selection\n")) << answer;
  }
}

TEST(ZenityDialogs, MessageDialogsAskWithTheButtonLabels) {
  NoScriptedDialogs scripted;
  testing::TempHome home;
  // The message starts with dashes and spans two lines to show that it travels inside one --text=
  // argument and is not read as an option.
  const MessageDialog two{"Migration failed", "--not an option\nsecond line", "Retry", "Exit"};
  const MessageDialog one{"Cannot start", "The data folder is unusable", "Exit", std::nullopt};
  // Exit code 0 is the primary button. Code 1 is the secondary button when there is one, as in the
  // second row, and otherwise Closed, as in the fourth.
  const struct {
    const MessageDialog* dialog;
    bool warning;
    int exit_code;
    DialogAnswer answer;
    const char* first_arguments;
  } cases[] = {
      {&two, false, 0, DialogAnswer::Primary, "--question\n--ok-label=Retry\n--cancel-label=Exit\n"},
      {&two, false, 1, DialogAnswer::Secondary, "--question\n--ok-label=Retry\n--cancel-label=Exit\n"},
      {&one, false, 0, DialogAnswer::Primary, "--error\n--ok-label=Exit\n"},
      {&one, true, 1, DialogAnswer::Closed, "--warning\n--ok-label=Exit\n"},
      // zenity failing: the text dialog's safe choice.
      {&two, false, 255, DialogAnswer::Secondary, "--question\n"},
  };
  for (const auto& c : cases) {
    FakeZenity zenity(home.path(), c.exit_code);
    const auto answer = c.warning ? show_warning_dialog(*c.dialog) : show_error_dialog(*c.dialog);
    EXPECT_EQ(answer, c.answer) << c.first_arguments << c.exit_code;
    const std::string recorded = zenity.recorded();
    EXPECT_TRUE(recorded.starts_with(c.first_arguments)) << recorded;
    EXPECT_NE(
        recorded.find("--no-markup\n--title=" + c.dialog->title + "\n--text=" + c.dialog->message + "\n"),
        std::string::npos)
        << recorded;
  }
  // The scripted answer still comes first.
  FakeZenity zenity(home.path(), 0);
  ScopedEnv answer("LARKSPAN_DIALOG_ANSWER", "secondary");
  EXPECT_EQ(show_error_dialog(two), DialogAnswer::Secondary);
  // The constructor removed the argument file, so an empty reading means zenity was not run.
  EXPECT_EQ(zenity.recorded(), "");
}

}  // namespace
}  // namespace larkspan::platform
