// The table of call sites: each block's name and library, prepared before
// its methods run, in pages no heap overrun reaches (bqsim/call_record.hpp).
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "bqsim/call_record.hpp"
#include "bqsim/error.hpp"
#include "bqsim/escape.hpp"

namespace bqsim {

namespace {

struct Slot {
  std::uint32_t blockLength;
  char text[kCallSiteTextBytes];
};
static_assert(sizeof(Slot) == 512);

constexpr std::uint32_t kSlotsPerChunk = 128;  // 64 KiB
constexpr std::uint32_t kChunks = kMaxCallSites / kSlotsPerChunk;
// A name longer than this leaves the rest of the room to the library.
constexpr std::size_t kBlockRoom = 160;

// Static, so that the crash handler finds a slot without the heap; a chunk
// once mapped stays for the life of the process, so a reader never meets an
// unmapped one.
std::atomic<Slot*> gChunks[kChunks];

// Which ids are free: only the owners of sites read this, never a handler.
struct Ids {
  std::mutex mutex;
  std::vector<std::uint32_t> free;
  std::uint32_t next = 1;  // 0 is no site
};
Ids& ids() {
  static Ids* const table = new Ids;  // never destroyed: a site may outlive statics
  return *table;
}

Slot* slotOf(std::uint32_t id) noexcept {
  if (id == 0 || id >= kMaxCallSites) return nullptr;
  Slot* chunk = gChunks[id / kSlotsPerChunk].load(std::memory_order_acquire);
  return chunk == nullptr ? nullptr : chunk + id % kSlotsPerChunk;
}

std::uint32_t claimId() {
  Ids& table = ids();
  const std::lock_guard lock(table.mutex);
  if (!table.free.empty()) {
    const std::uint32_t id = table.free.back();
    table.free.pop_back();
    return id;
  }
  if (table.next >= kMaxCallSites) {
    throw Error("more than " + std::to_string(kMaxCallSites - 1) +
                " blocks and libraries at once: split the model");
  }
  const std::uint32_t id = table.next;
  std::atomic<Slot*>& chunk = gChunks[id / kSlotsPerChunk];
  if (chunk.load(std::memory_order_relaxed) == nullptr) {
    void* pages = mmap(nullptr, kSlotsPerChunk * sizeof(Slot), PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) throw Error("out of memory for the names of the blocks");
    chunk.store(static_cast<Slot*>(pages), std::memory_order_release);
  }
  ++table.next;
  return id;
}

// The UTF-8 character boundary at or before `at`.
std::size_t boundary(std::string_view text, std::size_t at) {
  while (at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xc0) == 0x80) {
    --at;
  }
  return at;
}

}  // namespace

CallSite::CallSite(std::string_view block, std::string_view library) : id_(claimId()) {
  std::string name = escapeControls(block);
  if (name.size() > kBlockRoom) name = name.substr(0, boundary(name, kBlockRoom - 3)) + "...";
  std::string file = escapeControls(library);
  // " (" and ")" and the NUL; a long path keeps its end, the file's name.
  const std::size_t room = kCallSiteTextBytes - name.size() - 4;
  if (file.size() > room) {
    std::size_t from = file.size() - (room - 3);
    while (from < file.size() && (static_cast<unsigned char>(file[from]) & 0xc0) == 0x80) ++from;
    file = "..." + file.substr(from);
  }
  const std::string text = name + " (" + file + ")";
  Slot* slot = slotOf(id_);
  slot->blockLength = static_cast<std::uint32_t>(name.size());
  std::memcpy(slot->text, text.c_str(), text.size() + 1);
}

CallSite::~CallSite() {
  if (id_ == 0) return;
  Ids& table = ids();
  const std::lock_guard lock(table.mutex);
  table.free.push_back(id_);
}

CallSite& CallSite::operator=(CallSite&& other) noexcept {
  if (this != &other) {
    CallSite gone(std::move(*this));
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

std::string_view callSiteBlock(std::uint32_t id) noexcept {
  const Slot* slot = slotOf(id);
  if (slot == nullptr) return "(no block)";
  return {slot->text, std::min<std::size_t>(slot->blockLength, kCallSiteTextBytes)};
}

const char* callSiteText(std::uint32_t id) noexcept {
  const Slot* slot = slotOf(id);
  return slot == nullptr ? nullptr : slot->text;
}

}  // namespace bqsim
