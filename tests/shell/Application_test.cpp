/*
 * Tests the Qt-backed Application wrapper. Calls sent to the main thread through Synchronize and
 * QueueCall run there once the Qt event loop turns. MessageBox returns the user's answer, and a
 * rejected box or Terminate both count as IDNO. Run ends on Terminate or on SIGTERM. The platform
 * chooser rewrites QT_QPA_PLATFORM from the display variables. RunLoopUntil bounds every wait, and
 * Environment puts each changed variable back when a test ends.
 */
#include "classlib/ui/Application.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "classlib/synchronize.h"
#include "classlib/thread.h"
#include "shell_test_util.h"
#include "testsupport/test_env.h"

namespace {

using namespace shell_test;
using cls::ui::Application;

using ApplicationTest = dral_test::IsolatedTest;

// Runs only the Qt event loop (not the Synchronize queue itself) until `done`.
bool RunLoopUntil(const std::function<bool()>& done) {
  // Returns false once more than 5000 ms pass without done() holding, so a hung wait fails the
  // test instead of blocking it. Each pass handles events for at most 5 ms, so done is checked
  // again at least that often.
  const auto start = Clock::now();
  while (!done()) {
    if (MsSince(start) > 5000) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

// A worker whose Execute passes one lambda to Synchronize. Done is set only after Synchronize has
// returned, so the test reads RanOnMain only once Done holds.
class Syncing : public cls::TThread {
 public:
  std::atomic<bool> RanOnMain{false};
  std::atomic<bool> Done{false};

 protected:
  void Execute() override {
    Synchronize([this] { RanOnMain = cls::IsMainThread(); });
    Done = true;
  }
};

TEST_F(ApplicationTest, SynchronizeAndQueuedCallsRunOnTheMainThreadFromTheEventLoop) {
  ASSERT_TRUE(cls::IsMainThread());
  Syncing thread;
  thread.Start();
  // The main thread must pump events here, or the Synchronize call in Execute never runs and Done
  // stays false.
  ASSERT_TRUE(RunLoopUntil([&] { return thread.Done.load(); }));
  EXPECT_TRUE(thread.RanOnMain);
  thread.WaitFor();

  std::atomic<int> ran{0};
  std::atomic<bool> onMain{true};
  // Queues 100 calls from a plain std::thread rather than a TThread. The main thread is blocked in
  // join until all are queued, so every call can only run from the pumping below.
  std::thread other([&] {
    for (int i = 0; i < 100; ++i) {
      cls::QueueCall([&] {
        if (!cls::IsMainThread()) onMain = false;
        ran.fetch_add(1);
      });
    }
  });
  other.join();
  ASSERT_TRUE(RunLoopUntil([&] { return ran.load() == 100; }));
  EXPECT_TRUE(onMain);
}

TEST_F(ApplicationTest, TheMessageBoxAnswersYesOrNoAndTerminateDeclinesForTheUser) {
  auto* app = Application();
  // Starts a 2 ms poll before the blocking MessageBox call, so the timer can only fire while that
  // call waits. The poll does nothing until OpenMessageBox reports a visible box. It then stops
  // and deletes itself before acting, so each action runs on one box only.
  const auto answerWith = [app](std::function<void(QMessageBox*)> action) {
    auto* poll = new QTimer;
    QObject::connect(poll, &QTimer::timeout, [poll, app, action] {
      QMessageBox* box = app->OpenMessageBox();
      if (box == nullptr || !box->isVisible()) return;
      poll->stop();
      poll->deleteLater();
      action(box);
    });
    poll->start(2);
  };
  answerWith([](QMessageBox* box) {
    EXPECT_EQ(box->text(), "Question?");
    EXPECT_EQ(box->windowTitle(), "Caption");
    box->button(QMessageBox::Yes)->click();
  });
  EXPECT_EQ(app->MessageBox("Question?", "Caption", cls::ui::MB_YESNO), cls::ui::IDYES);
  answerWith([](QMessageBox* box) { box->button(QMessageBox::No)->click(); });
  EXPECT_EQ(app->MessageBox("Question?", "Caption", cls::ui::MB_YESNO), cls::ui::IDNO);
  answerWith([](QMessageBox* box) { box->reject(); });  // closed without an answer
  EXPECT_EQ(app->MessageBox("Question?", "Caption", cls::ui::MB_YESNO), cls::ui::IDNO);
  // Terminate while the box is open ends MessageBox with IDNO. Afterwards the application reports
  // Terminated and has no open box.
  answerWith([app](QMessageBox*) { app->Terminate(); });
  EXPECT_EQ(app->MessageBox("Question?", "Caption", cls::ui::MB_YESNO), cls::ui::IDNO);
  EXPECT_TRUE(app->Terminated());
  EXPECT_EQ(app->OpenMessageBox(), nullptr);
}

TEST_F(ApplicationTest, RunEndsOnTerminateAndOnATerminationSignal) {
  auto* app = Application();
  // The Application is shared, so an earlier test may already have terminated it. The signal part
  // runs only while it has not. The 4000 ms Terminate keeps Run from hanging if SIGTERM is
  // ignored, and the 3000 ms bound tells the signal path from that fallback.
  if (!app->Terminated()) {
    app->TerminateOnSignals();
    // The signal is raised 10 ms into Run, after TerminateOnSignals is in place.
    QTimer::singleShot(10, [] { raise(SIGTERM); });
    QTimer::singleShot(4000, [app] { app->Terminate(); });  // the signal did nothing
    const auto start = Clock::now();
    app->Run();
    EXPECT_LT(MsSince(start), 3000);
    EXPECT_TRUE(app->Terminated());
  }
  const auto start = Clock::now();
  app->Run();  // once terminated, Run returns at once
  EXPECT_LT(MsSince(start), 1000);
}

// Saves one environment variable's value on construction and puts it back, or unsets it, on
// destruction, so Set can change it freely within a test. Only the name pointer is kept, so that
// string must outlive the object.
class Environment {
 public:
  explicit Environment(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) saved_ = v;
  }
  ~Environment() {
    if (saved_) {
      setenv(name_, saved_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  void Set(const char* value) {
    if (value) {
      setenv(name_, value, 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

TEST_F(ApplicationTest, TheOffscreenPlatformIsChosenWithoutADisplayAndTriedLastWithOne) {
  Environment platform("QT_QPA_PLATFORM"), display("DISPLAY"), wayland("WAYLAND_DISPLAY"),
      session("XDG_SESSION_TYPE");
  // Sets all four variables, with null meaning unset, runs the chooser and returns the resulting
  // QT_QPA_PLATFORM, or "<unset>" if it has no value.
  const auto chosen = [&](const char* p, const char* d, const char* w, const char* s = nullptr) {
    platform.Set(p);
    display.Set(d);
    wayland.Set(w);
    session.Set(s);
    cls::ui::UseOffscreenPlatformWithoutDisplay();
    const char* now = std::getenv("QT_QPA_PLATFORM");
    return std::string(now ? now : "<unset>");
  };
  EXPECT_EQ(chosen(nullptr, nullptr, nullptr), "offscreen");
  // Empty DISPLAY and WAYLAND_DISPLAY count as no display, the same as unset.
  EXPECT_EQ(chosen(nullptr, "", ""), "offscreen");
  // A display that is set may be out of reach: the offscreen platform comes last.
  EXPECT_EQ(chosen(nullptr, ":0", nullptr), "xcb;offscreen");
  EXPECT_EQ(chosen(nullptr, nullptr, "wayland-0"), "wayland;offscreen");
  EXPECT_EQ(chosen(nullptr, ":0", "wayland-0"), "xcb;wayland;offscreen");
  EXPECT_EQ(chosen(nullptr, ":0", "wayland-0", "x11"), "xcb;wayland;offscreen");
  // A Wayland session (which also serves X through XWayland) prefers wayland, as Qt does.
  EXPECT_EQ(chosen(nullptr, ":0", "wayland-0", "wayland"), "wayland;xcb;offscreen");
  // In a wayland session without WAYLAND_DISPLAY, only xcb is tried before offscreen.
  EXPECT_EQ(chosen(nullptr, ":0", nullptr, "wayland"), "xcb;offscreen");
  // A platform that is already named gets offscreen added as the last fallback, and a trailing ';'
  // is not doubled. The minimal and offscreen platforms are left as they are.
  EXPECT_EQ(chosen("xcb", nullptr, nullptr), "xcb;offscreen");
  EXPECT_EQ(chosen("vnc:size=800x600;", ":0", nullptr), "vnc:size=800x600;offscreen");
  EXPECT_EQ(chosen("minimal", ":0", nullptr), "minimal");
  EXPECT_EQ(chosen("offscreen", ":0", nullptr), "offscreen");
}

}  // namespace
