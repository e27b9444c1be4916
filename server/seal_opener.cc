/*
 * Checks a sealed text against the memory of texts seen lately, then queues it under its source on
 * a pool of workers, where it is opened with the private key. Each worker has a key object of its
 * own, picked by the worker's index, so two openings do not use one object at once. Submit reports
 * just whether the text was queued; the plain bytes come through done.
 */
#include "server/seal_opener.h"

#include <algorithm>
#include <thread>

#include "server/text_util.h"

namespace portlyn::server {

namespace {

// Plain bytes per sealed block (PKCS#1 v1.5 with the 11 bytes of padding of a
// 1024-bit block; the sealing side cuts every value into such chunks).
constexpr std::size_t kPlainPerBlock = 117;

}  // namespace

SealOpener::SealOpener(std::string private_pem, std::size_t max_waiting, int threads)
    : seen_(kReplayCapacity, kReplayLifetimeMs) {
  if (threads <= 0) {
    threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
  }
  for (int i = 0; i < threads; ++i) {
    keys_.push_back(std::make_unique<common::PrivateKeyOpener>(private_pem));
  }
  key_size_ = keys_.front()->key_size();
  pool_ = std::make_unique<FairWorkPool>(threads, max_waiting);
}

SealOpener::~SealOpener() { Stop(); }

void SealOpener::Stop() { pool_->Stop(); }

std::size_t SealOpener::MaxSealedText(std::size_t max_plain) const {
  // Both divisions round up. With a 128-byte key, 256 plain bytes take 3 blocks, so 384 sealed
  // bytes and 512 Base64 characters; a key size of 0 gives 0.
  const std::size_t blocks = (max_plain + kPlainPerBlock - 1) / kPlainPerBlock;
  return (blocks * key_size_ + 2) / 3 * 4;
}

SealOpener::Outcome SealOpener::Submit(const std::string& source, std::string sealed_base64,
                                       std::function<void(std::string)> done,
                                       std::function<void()> displaced) {
  if (!seen_.FirstSight(sealed_base64, NowSteadyMs())) {
    ++replays_;
    return Outcome::kReplayed;
  }
  auto run = [this, sealed = std::move(sealed_base64), done = std::move(done)](int worker) {
    ++opened_;
    done(keys_[static_cast<std::size_t>(worker)]->Open(sealed));
  };
  return pool_->Submit(source, std::move(run), std::move(displaced)) ? Outcome::kQueued
                                                                     : Outcome::kBusy;
}

}  // namespace portlyn::server
