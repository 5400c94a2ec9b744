/*
 * Tests how a serial port shares its receive, line-signal, close and error notifications between
 * its own handlers and the links registered with it, using a pseudo-terminal as the device.
 * LinkedPort exposes the protected CallRxChar and CallError, so each test fires the notification
 * layer itself. Every Recorder appends tagged strings to one shared log, so the order of entries
 * is the order of calls across the port and its links. The fixture points the port at the pty's
 * slave side before any test opens it. OpenWithInput then opens the port, writes through the
 * master side and waits until the bytes are waiting, so a later CallRxChar finds them.
 */
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "comport/CPort.h"
#include "testsupport/PtyPair.h"
#include "testsupport/test_env.h"
#include "testsupport/test_util.h"

namespace comport {
namespace {

using dral_test::PtyPair;

// A port whose notification layer the tests drive directly.
class LinkedPort : public TComPort {
 public:
  using TCustomComPort::CallError;
  using TCustomComPort::CallRxChar;
};

// Writes every notification it gets into one log, tagged with its name.
class Recorder {
 public:
  // The log is held by reference and must outlive the recorder; in the tests it is the fixture's
  // member, which outlives every local recorder.
  Recorder(std::vector<std::string>& log, std::string name) : log_(log), name_(std::move(name)) {}

  void Signal(TCustomComPort*, bool on) { log_.push_back(name_ + (on ? " on" : " off")); }
  void Notify(TCustomComPort*) { log_.push_back(name_); }
  void Buffer(TCustomComPort*, const void* data, int32_t count) {
    // The string is built from exactly count bytes rather than up to a NUL, so any NUL the port
    // passed on would show in the log; the discard-null test depends on this.
    log_.push_back(name_ + " " + std::string(static_cast<const char*>(data), count));
  }
  // Logs the reported count in decimal, e.g. five waiting bytes give "chars 5".
  void Chars(TCustomComPort*, int32_t count) { log_.push_back(name_ + " " + std::to_string(count)); }

  // Each factory binds a member of this recorder, so all events from one recorder are logged under
  // the same name.
  TComSignalEvent SignalEvent() { return TComSignalEvent::Of<&Recorder::Signal>(this); }
  TNotifyEvent NotifyEvent() { return TNotifyEvent::Of<&Recorder::Notify>(this); }
  TRxBufEvent BufferEvent() { return TRxBufEvent::Of<&Recorder::Buffer>(this); }

 private:
  std::vector<std::string>& log_;
  std::string name_;
};

class ComLinkTest : public ::testing::Test {
 protected:
  ComLinkTest() {
    // Only the device name is set here and nothing is opened, so each test chooses what to
    // register and configure before it opens.
    port_.SetPort(pty_.SlavePath());
    port_.SetEvents({});
  }
  // Waits until `counted` bytes of them are waiting (all of them by default).
  void OpenWithInput(const std::string& bytes, int32_t counted = -1) {
    // A negative count means every written byte, e.g. "12345" waits for 5; a caller passes a
    // smaller count when the port drops some bytes, as with discard-null.
    if (counted < 0) counted = static_cast<int32_t>(bytes.size());
    port_.Open();
    pty_.Write(bytes);
    // On failure ASSERT_TRUE leaves only this helper; the calling test goes on, so its later
    // checks may fail as well.
    ASSERT_TRUE(dral_test::WaitUntil([&] { return port_.InputCount() == counted; }, 5000));
  }
  // Returns the code of an EComPort thrown by the action, or 0 if nothing was thrown; other
  // exception types propagate.
  static int32_t Code(const std::function<void()>& action) {
    try {
      action();
    } catch (const EComPort& e) {
      return e.Code();
    }
    return 0;
  }

  dral_test::Watchdog watchdog_{30};
  PtyPair pty_;
  // Declared after pty_, so the port is destroyed first, while the pseudo-terminal still exists.
  LinkedPort port_;
  std::vector<std::string> log_;
};

TEST_F(ComLinkTest, RegistrationTwiceOrOfAStrangerFailsAndChangesNothing) {
  TComLink link, stranger;
  Recorder r(log_, "link");
  link.OnRxBuf = r.BufferEvent();
  port_.RegisterLink(&link);
  EXPECT_TRUE(port_.HasLink());
  // A link with a buffer handler switches the rx-char trigger off; the checks after the last
  // unregistration show it switched back on.
  EXPECT_FALSE(port_.TriggersOnRxChar());
  // A second registration of the same link and the removal of an unknown link both throw
  // CError_RegFailed, and the link stays registered.
  EXPECT_EQ(Code([&] { port_.RegisterLink(&link); }), CError_RegFailed);
  EXPECT_EQ(Code([&] { port_.UnRegisterLink(&stranger); }), CError_RegFailed);
  EXPECT_TRUE(port_.HasLink());
  port_.UnRegisterLink(&link);
  EXPECT_FALSE(port_.HasLink());
  EXPECT_TRUE(port_.TriggersOnRxChar());
  EXPECT_EQ(Code([&] { port_.UnRegisterLink(&link); }), CError_RegFailed);
}

// With no buffer handler on the port or any link, only the count reaches OnRxChar and nothing is
// read: all 5 bytes are still waiting.
TEST_F(ComLinkTest, WithoutBufferListenersTheCountIsReportedAndTheDataStays) {
  Recorder r(log_, "chars");
  port_.OnRxChar = TRxCharEvent::Of<&Recorder::Chars>(&r);
  OpenWithInput("12345");
  port_.CallRxChar();
  EXPECT_EQ(log_, (std::vector<std::string>{"chars 5"}));
  EXPECT_EQ(port_.InputCount(), 5);
}

TEST_F(ComLinkTest, OneReadServesThePortThenEachLinkInOrder) {
  Recorder portSide(log_, "port"), one(log_, "one"), two(log_, "two"), chars(log_, "chars");
  TComLink first, second, quiet;
  first.OnRxBuf = one.BufferEvent();
  second.OnRxBuf = two.BufferEvent();
  port_.OnRxBuf = portSide.BufferEvent();
  port_.OnRxChar = TRxCharEvent::Of<&Recorder::Chars>(&chars);
  // quiet has no buffer handler and is registered first, yet it adds no log entry and does not
  // change the order of the others.
  port_.RegisterLink(&quiet);
  port_.RegisterLink(&first);
  port_.RegisterLink(&second);
  OpenWithInput("hello");
  port_.CallRxChar();
  // The port's handler comes first, then the links in registration order, all with the same data.
  // The rx-char handler is absent because buffer listeners exist.
  EXPECT_EQ(log_, (std::vector<std::string>{"port hello", "one hello", "two hello"}));
  EXPECT_EQ(port_.InputCount(), 0);
  // The port is closed before the links are removed; the links are locals and go away when the
  // test ends.
  port_.Close();
  port_.UnRegisterLink(&first);
  port_.UnRegisterLink(&second);
  port_.UnRegisterLink(&quiet);
}

TEST_F(ComLinkTest, WithDiscardNullTheWaitingCountAndEveryLinkSeeNoNulBytes) {
  // The count leaves the dropped bytes out, so the read of that count never waits, also under
  // waiting time-outs.
  Recorder portSide(log_, "port"), one(log_, "one"), two(log_, "two");
  TComLink first, second;
  first.OnRxBuf = one.BufferEvent();
  second.OnRxBuf = two.BufferEvent();
  port_.OnRxBuf = portSide.BufferEvent();
  port_.RegisterLink(&first);
  port_.RegisterLink(&second);
  port_.SetDiscardNull(true);
  // With no interval limit and a 3000 ms total limit, a read asking for more than is waiting would
  // block for about 3 s. Staying under 1500 ms shows the read asked for only the 2 counted bytes.
  port_.Timeouts().SetReadInterval(0);
  port_.Timeouts().SetReadTotalConstant(3000);
  // Four bytes are written, but only two count because the two NULs are dropped.
  OpenWithInput(std::string("a\0b\0", 4), 2);
  const auto start = std::chrono::steady_clock::now();
  port_.CallRxChar();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  EXPECT_EQ(log_, (std::vector<std::string>{"port ab", "one ab", "two ab"}));
  port_.Close();
  port_.UnRegisterLink(&first);
  port_.UnRegisterLink(&second);
}

TEST_F(ComLinkTest, WithTheTriggerOffThePortReadsAloneAndNothingComesForEmptyInput) {
  Recorder portSide(log_, "port"), chars(log_, "chars");
  port_.OnRxBuf = portSide.BufferEvent();
  port_.OnRxChar = TRxCharEvent::Of<&Recorder::Chars>(&chars);
  port_.SetTriggersOnRxChar(false);
  port_.Open();
  // Nothing is waiting here, so neither the buffer handler nor the count handler runs.
  port_.CallRxChar();  // nothing waiting: no handler at all
  EXPECT_TRUE(log_.empty());
  pty_.Write("xyz");
  ASSERT_TRUE(dral_test::WaitUntil([&] { return port_.InputCount() == 3; }, 5000));
  port_.CallRxChar();
  // With the trigger off the port's buffer handler reads the bytes, and the count handler is not
  // called even though data was waiting.
  EXPECT_EQ(log_, (std::vector<std::string>{"port xyz"}));
}

TEST_F(ComLinkTest, ClosingTurnsTheLinesOffBeforeTheConnectionAndThePortEventsInBetween) {
  Recorder cts(log_, "link cts"), dsr(log_, "link dsr"), rlsd(log_, "link rlsd"),
      conn(log_, "link conn"), pcts(log_, "port cts"), pdsr(log_, "port dsr"),
      prlsd(log_, "port rlsd"), before(log_, "before close"), after(log_, "after close");
  TComLink link;
  link.OnCTSChange = cts.SignalEvent();
  link.OnDSRChange = dsr.SignalEvent();
  link.OnRLSDChange = rlsd.SignalEvent();
  link.OnConn = conn.SignalEvent();
  port_.OnCTSChange = pcts.SignalEvent();
  port_.OnDSRChange = pdsr.SignalEvent();
  port_.OnRLSDChange = prlsd.SignalEvent();
  port_.OnBeforeClose = before.NotifyEvent();
  port_.OnAfterClose = after.NotifyEvent();
  port_.RegisterLink(&link);
  port_.Open();
  // A pseudo-terminal has no modem lines: opening reports them off to both sides.
  EXPECT_EQ(log_, (std::vector<std::string>{"link conn on", "link cts off", "port cts off",
                                            "link dsr off", "port dsr off", "link rlsd off",
                                            "port rlsd off"}));
  // The open-time entries are cleared so the next check sees only the close sequence.
  log_.clear();
  port_.Close();
  // On close the link hears its three lines go off before the port's handlers do. OnBeforeClose
  // follows, and the link's connection-off comes between the two close events.
  EXPECT_EQ(log_, (std::vector<std::string>{"link cts off", "link dsr off", "link rlsd off",
                                            "port cts off", "port dsr off", "port rlsd off",
                                            "before close", "link conn off", "after close"}));
  port_.UnRegisterLink(&link);
}

TEST_F(ComLinkTest, ErrorsAreReportedOnlyWhenThereAreAny) {
  bool raised = false;
  struct Flag {
    bool* Raised;
    void On(TCustomComPort*, TComErrors) { *Raised = true; }
  } flag{&raised};
  port_.OnError = TComErrorEvent::Of<&Flag::On>(&flag);
  port_.Open();
  // No error is pending on a freshly opened pty, so OnError is not called.
  port_.CallError();
  EXPECT_FALSE(raised);
}

// A handler that unregisters a later link: the walk under way does not call it any more.
TEST_F(ComLinkTest, ALinkUnregisteredByAHandlerIsNotCalledByTheSameWalk) {
  TComLink first, second;
  Recorder two(log_, "two");
  struct Remover {
    TCustomComPort* Port;
    TComLink* Victim;
    std::vector<std::string>* Log;
    void Buffer(TCustomComPort*, const void*, int32_t) {
      Log->push_back("one");
      // Removes second while the walk over the links is still inside first's handler.
      Port->UnRegisterLink(Victim);
    }
  } remover{&port_, &second, &log_};
  first.OnRxBuf = TRxBufEvent::Of<&Remover::Buffer>(&remover);
  second.OnRxBuf = two.BufferEvent();
  port_.RegisterLink(&first);
  port_.RegisterLink(&second);
  OpenWithInput("ab");
  port_.CallRxChar();
  // Only first's entry appears; second was unregistered before the walk reached it.
  EXPECT_EQ(log_, (std::vector<std::string>{"one"}));
  port_.Close();
  // second is already gone, so only first is left to remove.
  port_.UnRegisterLink(&first);
}

// Unregistering from another thread returns only after the handler using the link is done, so
// the owner may free the link right away.
TEST_F(ComLinkTest, UnregisteringWaitsForAHandlerStillRunningOnAnotherThread) {
  std::atomic<bool> entered{false}, unregistered{false}, seenUnregistered{false};
  struct Slow {
    std::atomic<bool>* Entered;
    std::atomic<bool>* Unregistered;
    std::atomic<bool>* SeenUnregistered;
    void Buffer(TCustomComPort*, const void*, int32_t) {
      Entered->store(true);
      // Stays in the handler a while: an unregistration that did not wait would end meanwhile.
      dral_test::WaitUntil([&] { return Unregistered->load(); }, 300);
      SeenUnregistered->store(Unregistered->load());
    }
  } slow{&entered, &unregistered, &seenUnregistered};
  TComLink link;
  link.OnRxBuf = TRxBufEvent::Of<&Slow::Buffer>(&slow);
  port_.RegisterLink(&link);
  OpenWithInput("z");
  std::thread reader([&] { port_.CallRxChar(); });
  ASSERT_TRUE(dral_test::WaitUntil([&] { return entered.load(); }, 5000));
  // Blocks until the handler returns, which happens only when its 300 ms wait runs out, because
  // the flag is not set yet.
  port_.UnRegisterLink(&link);
  unregistered.store(true);
  reader.join();
  // The handler saw false, so it had finished before UnRegisterLink returned and the flag was set.
  EXPECT_FALSE(seenUnregistered.load());
}

}  // namespace
}  // namespace comport
