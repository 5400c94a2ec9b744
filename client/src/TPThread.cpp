/*
 * Runs each multi-packet J1939 send on its own thread and keeps the process's list of those
 * threads. Execute chooses one path. With the adapter's transport flag set, one record goes out
 * and the thread waits for its result. With a global destination, it sends a BAM and then the
 * packets at fixed spacing. Otherwise it registers a TCMHandshake with the client thread, sends an
 * RTS, and sends each window that a CTS grants. Each send marks itself finished in the list, which
 * later joins and frees it through Reap, or ends it early through StopFor.
 */
#include "client/TPThread.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "DRAL.h"
#include "client/ClientObj.h"
#include "client/ClientThread.h"
#include "plat/debug.h"
#include "plat/process.h"
#include "plat/tick.h"

namespace dral {
namespace {

using namespace j1939;

// Wait before the second try of PutTwice, or before the next packet of a window after a failed
// put.
constexpr uint32_t kBamRetryMs = 10;
constexpr uint32_t kRtsRetryMs = 20;
constexpr uint32_t kAdapterRetryMs = 10;
constexpr uint32_t kPacketRetryMs = 25;
// priorityDataPage_ holds the priority in bits 2..4 and the data page in bit 0. For priority 6 and
// page 1 it is 0x19; masking with 0x1C and shifting right by 2 gives 6 back.
constexpr uint8_t kPriorityBitsOfPdp = 0x1C;
constexpr const char* kTransferSlowText = "J1939 transfer slow to stop; still waiting for it.";

}  // namespace

// ---- TTransportThread -----------------------------------------------------------------------

TTransportThread::TTransportThread(bool createSuspended, uint16_t length, const uint8_t* message,
                                   THuxQueue* queue, TClientThread* clientThread)
    : cls::TThread(createSuspended),
      queue_(queue),
      slot_(queue ? queue->Slot(queue->SlotIndex()) : nullptr),
      clientThread_(clientThread),
      outcome_(DRAL_ERR_SEND_FAILED) {
  SetPriority(cls::TThreadPriority::tpHighest);
  // The lower bound keeps the subtraction for totalSize_ from wrapping: a shorter message gives a
  // size of 0.
  length = std::clamp<uint16_t>(length, app::kJ1939Data, app::kJ1939MaxLength);
  // Bit 0x02 of the first byte selects channel 1, the same test StartTransport uses to find the
  // held address.
  channelBits_ = (message[0] & 0x02) ? kChannelBit1 : kChannelBit2;
  sourceAddress_ = message[app::kJ1939Source];
  // The broadcast flag overrides the destination byte, so Execute takes the BAM path for such a
  // message.
  destinationAddress_ = (message[app::kJ1939Priority] & app::kJ1939Broadcast)
                            ? kGlobalAddress
                            : message[app::kJ1939Destination];
  pduSpecific_ = message[app::kJ1939PduSpecific];
  pduFormat_ = message[app::kJ1939PduFormat];
  priorityDataPage_ = static_cast<uint8_t>((message[app::kJ1939Priority] & 0x07) << 2 |
                                           (message[app::kJ1939DataPage] & 0x01));
  totalSize_ = static_cast<uint16_t>(length - app::kJ1939Data);
  totalPackets_ = static_cast<uint8_t>(PacketsFor(totalSize_));
  // The PGN is laid out low byte first (PS, PF, data page). SendConnectionMode and SendViaAdapter
  // rebuild the 32-bit value from these same bytes.
  pgn_[0] = pduSpecific_;
  pgn_[1] = pduFormat_;
  pgn_[2] = priorityDataPage_ & 0x01;
  std::memset(data_, 0xFF, sizeof data_);  // the last packet is padded with 0xFF
  std::memcpy(data_, message + app::kJ1939Data, totalSize_);
}

// Freeing a thread therefore terminates and joins it. Stop and Reap rely on this when they clear
// the entries they took out of the list.
TTransportThread::~TTransportThread() {
  Terminate();
  WaitFor();
}

// The adapter flag is tested before the destination, so the adapter also carries broadcasts when
// it offers transport. Without a queue or slot, the outcome stays DRAL_ERR_SEND_FAILED.
void TTransportThread::Execute() {
  outcome_.store(DRAL_ERR_SEND_FAILED, std::memory_order_release);
  if (queue_ && slot_) {
    const uint16_t flags = queue_->Block()->Header.AdapterFlags.load(std::memory_order_relaxed);
    if (flags & AdapterFlagTransport) {
      SendViaAdapter();
    } else if (destinationAddress_ == kGlobalAddress) {
      SendBroadcast();
    } else if (clientThread_) {
      SendConnectionMode();
    } else {
      outcome_.store(DRAL_ERR_NO_ADDRESS, std::memory_order_release);
    }
  }
  // Runs on every path, so IsBusy stops counting this send. The entry may be reaped at once, but
  // Stop waits for this thread to return before freeing it.
  if (list_) list_->Finished(this);
}

void TTransportThread::Sleep(uint32_t ms) {
  if (SleepHook.IsSet()) {
    SleepHook(ms);
  } else {
    plat::Sleep(ms);
  }
}

// The server is woken only after the record is actually in the ToServer ring.
bool TTransportThread::Put(const HuxMessage& m) {
  if (!queue_->Put(&slot_->ToServer, &m)) return false;
  SignalServer(*queue_);
  return true;
}

bool TTransportThread::PutTwice(const HuxMessage& m, uint32_t retryMs) {
  if (Put(m)) return true;
  Sleep(retryMs);
  return Put(m);
}

// Sequences start at 1: packet n carries data_ from (n - 1) * kBytesPerPacket. The shift leaves
// only the priority bits of priorityDataPage_.
HuxMessage TTransportThread::Packet(uint8_t source, uint8_t destination, uint8_t sequence) const {
  return DataPacketRecord(channelBits_, source, destination, priorityDataPage_ >> 2, sequence,
                          data_ + (sequence - 1) * kBytesPerPacket);
}

void TTransportThread::SendBroadcast() {
  const uint8_t priority = (priorityDataPage_ & kPriorityBitsOfPdp) >> 2;
  const HuxMessage bam =
      ControlRecord(channelBits_, sourceAddress_, kGlobalAddress, priority,
                    SizedControl(kTpCmBam, totalSize_, totalPackets_, kNoPacketLimit, pgn_));
  // If the BAM cannot be put even on the retry, no packet goes out and the outcome stays a
  // failure.
  if (!PutTwice(bam, kBamRetryMs)) return;
  // i advances only after a successful put, so a failed packet is tried again after the spacing.
  // There is no sleep after the last packet.
  for (uint16_t i = 1; i <= totalPackets_ && !Terminated();) {
    if (Put(Packet(sourceAddress_, kGlobalAddress, static_cast<uint8_t>(i)))) ++i;
    if (i <= totalPackets_) Sleep(kBamPacketSpacingMs);
  }
  if (!Terminated()) outcome_.store(DRAL_OK, std::memory_order_release);
}

// attempts is the smallest of the grant, kMaxPacketsPerWindow and the packets left. For example,
// with 20 packets, NextPacket 15 and a grant of 255, attempts is 20 - 15 + 1 = 6. A failed put
// still uses up one attempt.
void TTransportThread::SendWindow(TCMHandshake& handshake) {
  const HandshakeView view = clientThread_->ReadHandshake(handshake);
  const int left = totalPackets_ - view.NextPacket + 1;
  const int attempts = std::min({int{view.PacketsAllowed}, int{kMaxPacketsPerWindow}, left});
  for (int n = 0; n < attempts && !Terminated(); ++n) {
    // A CTS that came meanwhile (asking again from an earlier packet) takes effect at once.
    const HandshakeView now = clientThread_->ReadHandshake(handshake);
    // The window ends early once the receive thread has moved the handshake out of clear-to-send,
    // or when the next packet is out of range.
    if (now.State != TCMHandshake::StateClearToSend || now.PacketsAllowed == 0 ||
        now.NextPacket == 0 || now.NextPacket > totalPackets_) {
      return;
    }
    if (Put(Packet(sourceAddress_, destinationAddress_, now.NextPacket))) {
      clientThread_->PacketSent(handshake, now.NextPacket);
    } else {
      Sleep(kPacketRetryMs);
    }
  }
  // Given the view read at the start of the window, not the latest one.
  clientThread_->EndWindow(handshake, view);
}

void TTransportThread::SendConnectionMode() {
  // For example, PS 0x00, PF 0xFE and data page 1 give 0x01FE00.
  const uint32_t pgn = static_cast<uint32_t>(pgn_[0] | pgn_[1] << 8 | pgn_[2] << 16);
  // The handshake is listed before the RTS goes out, so a CTS that arrives at once finds it.
  TCMHandshake* handshake = clientThread_->AddHandshake(pgn, sourceAddress_, destinationAddress_);
  // No handshake: nothing is sent and the outcome stays DRAL_ERR_SEND_FAILED.
  if (!handshake) return;
  const uint8_t priority = (priorityDataPage_ & kPriorityBitsOfPdp) >> 2;
  // The RTS announces the most packets this sender sends per CTS, so a receiver that keeps to
  // it never waits for a packet that does not come.
  const HuxMessage rts =
      ControlRecord(channelBits_, sourceAddress_, destinationAddress_, priority,
                    SizedControl(kTpCmRts, totalSize_, totalPackets_, kMaxPacketsPerWindow, pgn_));
  if (PutTwice(rts, kRtsRetryMs)) {
    uint32_t start = plat::GetTickCount();
    while (!Terminated()) {
      const HandshakeView view = clientThread_->ReadHandshake(*handshake);
      if (view.State == TCMHandshake::StateAborted) {
        outcome_.store(DRAL_ERR_TRANSPORT_ABORTED, std::memory_order_release);
        break;
      }
      if (view.State == TCMHandshake::StateComplete) {
        outcome_.store(DRAL_OK, std::memory_order_release);
        break;
      }
      if (view.State == TCMHandshake::StateClearToSend && view.PacketsAllowed > 0 &&
          view.NextPacket > 0 && view.NextPacket <= totalPackets_) {
        SendWindow(*handshake);
        // The CTS time-out counts from the end of the latest window, not from the RTS.
        start = plat::GetTickCount();
        continue;
      }
      if (plat::TickElapsed(start, kCtsTimeoutMs)) {
        outcome_.store(DRAL_ERR_TRANSPORT_TIMEOUT, std::memory_order_release);
        // Sent once; the outcome is already set, whether or not this put succeeds.
        Put(ControlRecord(channelBits_, sourceAddress_, destinationAddress_, priority,
                          AbortControl(0xFF, pgn_)));
        break;
      }
      Sleep(kHandshakePollMs);
    }
  }
  // Reached on every path after a successful AddHandshake, including termination.
  clientThread_->RemoveHandshake(handshake);
}

// Failing to encode or put the record leaves DRAL_ERR_SEND_FAILED. An abort and the 5000 ms
// time-out both report DRAL_ERR_TRANSPORT_ABORTED.
void TTransportThread::SendViaAdapter() {
  const uint32_t pgn = static_cast<uint32_t>(pgn_[0] | pgn_[1] << 8 | pgn_[2] << 16);
  // Listed before the record goes, so that an early result is not missed.
  TCMHandshake* handshake =
      clientThread_ ? clientThread_->AddHandshake(pgn, sourceAddress_, destinationAddress_)
                    : nullptr;
  if (!handshake) return;
  MessageHeader h;
  h.ChannelBits = channelBits_;
  h.SourceAddress = sourceAddress_;
  h.DestinationAddress = destinationAddress_;
  h.PduSpecific = pduSpecific_;
  h.PduFormat = pduFormat_;
  h.PriorityDataPage = priorityDataPage_;
  HuxMessage record;
  if (EncodeTransportRecord(h, {data_, totalSize_}, record) &&
      PutTwice(record, kAdapterRetryMs)) {
    const uint32_t start = plat::GetTickCount();
    while (!Terminated()) {
      const uint8_t state = clientThread_->ReadHandshake(*handshake).State;
      if (state == TCMHandshake::StateComplete) {
        outcome_.store(DRAL_OK, std::memory_order_release);
        break;
      }
      if (state == TCMHandshake::StateAborted ||
          plat::TickElapsed(start, kAdapterTransportTimeoutMs)) {
        outcome_.store(DRAL_ERR_TRANSPORT_ABORTED, std::memory_order_release);
        break;
      }
      Sleep(kAdapterPollMs);
    }
  }
  clientThread_->RemoveHandshake(handshake);
}

// ---- TTransportList -------------------------------------------------------------------------

bool TTransportList::IsBusy(uint8_t destination) const {
  cls::MutexLock lock(transportLock_);
  // A send whose outcome is already DRAL_OK no longer blocks its destination, even before it calls
  // Finished.
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) {
    return !e.Finished && e.Thread->Outcome() != DRAL_OK &&
           e.Thread->DestinationAddress() == destination;
  });
}

TTransportThread* TTransportList::AddUnlessBusy(std::unique_ptr<TTransportThread> thread,
                                                const void* owner) {
  // Declared before the lock, so a refused thread is destroyed, and waited for, only after the
  // lock is released.
  std::unique_ptr<TTransportThread> refused;  // freed after the lock is released
  cls::MutexLock lock(transportLock_);
  const uint8_t destination = thread->DestinationAddress();
  for (const Entry& e : entries_) {
    if (!e.Finished && e.Thread->Outcome() != DRAL_OK &&
        e.Thread->DestinationAddress() == destination) {
      refused = std::move(thread);
      return nullptr;
    }
  }
  TTransportThread* listed = thread.get();
  listed->SetList(this);
  entries_.push_back({std::move(thread), owner, false});
  return listed;
}

void TTransportList::RemoveUnstarted(TTransportThread* thread) {
  // Declared before the lock so that the unlisted thread is freed after the lock is released.
  Entries gone;
  cls::MutexLock lock(transportLock_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->Thread.get() != thread) continue;
    gone.splice(gone.end(), entries_, it);
    return;
  }
}

void TTransportList::Finished(TTransportThread* thread) {
  cls::MutexLock lock(transportLock_);
  for (Entry& e : entries_) {
    // Entries already marked are skipped, so finishedCount_ counts each thread once.
    if (e.Thread.get() != thread || e.Finished) continue;
    e.Finished = true;
    ++finishedCount_;
    return;
  }
}

// All threads are told to stop before any is waited for, so they wind down at the same time rather
// than one after another.
void TTransportList::Stop(Entries& ended) {
  for (Entry& e : ended) e.Thread->Terminate();
  for (Entry& e : ended) {
    // Each step of a send is bounded (a sleep of at most 50 ms, a put of at most the channel
    // mutex's time-out) and the stop flag is looked at between steps.
    while (!e.Thread->WaitFor(kThreadStopTimeoutMs)) plat::OutputDebugString(kTransferSlowText);
  }
  ended.clear();  // joins and frees
}

void TTransportList::Reap() {
  Entries ended;
  {
    cls::MutexLock lock(transportLock_);
    // Avoids walking the list when no send has finished since the last reap.
    if (finishedCount_ == 0) return;
    for (auto it = entries_.begin(); it != entries_.end();) {
      // next is taken first because splice moves the node at it into ended.
      auto next = std::next(it);
      if (it->Finished) ended.splice(ended.end(), entries_, it);
      it = next;
    }
    finishedCount_ = 0;
  }
  Stop(ended);
}

void TTransportList::StopFor(const void* owner) {
  Entries ended;
  {
    cls::MutexLock lock(transportLock_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      auto next = std::next(it);
      if (owner == nullptr || it->Owner == owner) {
        // Keeps finishedCount_ equal to the finished entries still in the list.
        if (it->Finished) --finishedCount_;
        ended.splice(ended.end(), entries_, it);
      }
      it = next;
    }
  }
  Stop(ended);
}

void TTransportList::StopAll() {
  StopFor(nullptr);
}

size_t TTransportList::Count() const {
  cls::MutexLock lock(transportLock_);
  return entries_.size();
}

TTransportList& ProcessTransportList() {
  // The first list lives in static storage and is never destroyed: an unloaded library leaves
  // no memory behind (it is empty once the unload has stopped every send), and a send that
  // ends while exit() runs finds it still there.
  alignas(TTransportList) static unsigned char storage[sizeof(TTransportList)];
  static std::atomic<TTransportList*> current{nullptr};
  const uint32_t generation = plat::ForkGeneration();
  TTransportList* list = current.load(std::memory_order_acquire);
  if (list == nullptr) {
    // The static local is built only once, even if several threads get here together. The
    // compare-exchange installs it only while current is still null, and the reload picks up
    // whichever list won.
    static TTransportList* const first = new (storage) TTransportList(generation);
    current.compare_exchange_strong(list, first, std::memory_order_acq_rel);
    list = current.load(std::memory_order_acquire);
  }
  // After a fork the generation differs, so a fresh list replaces the inherited one. A failed
  // compare-exchange reloads list; if another thread's fresh list already has this generation, the
  // loop ends and ours is deleted.
  while (list->Generation() != generation) {
    auto* fresh = new TTransportList(generation);
    if (current.compare_exchange_strong(list, fresh, std::memory_order_acq_rel)) return *fresh;
    delete fresh;
  }
  return *list;
}

}  // namespace dral
