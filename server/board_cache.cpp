#include "server/board_cache.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace scores {

namespace {

// Any version may be asked for; only this many boards are kept.
constexpr std::size_t kMaxBoards = 16;

// The board's order: score (highest first), then the shorter game time,
// then the earlier submission, then the order of arrival, as the stores'
// ORDER BY.
bool Before(const BoardEntry& a, const BoardEntry& b) {
  if (a.score != b.score) return a.score > b.score;
  if (a.game_ms != b.game_ms) return a.game_ms < b.game_ms;
  if (a.submitted != b.submitted) return a.submitted < b.submitted;
  return a.seq < b.seq;
}

// Whether an entry shows the same as another.
bool Same(const BoardEntry& a, const BoardEntry& b) {
  return a.id == b.id && a.name == b.name && a.list == b.list && a.score == b.score &&
         a.level == b.level && a.game_ms == b.game_ms && a.submitted == b.submitted && a.seq == b.seq;
}

}  // namespace

BoardCache::BoardCache(Store& store, Render render, int size, Millis refresh_ms,
                       std::function<void(const std::string&)> refreshed)
    : store_(store),
      render_(std::move(render)),
      refreshed_(std::move(refreshed)),
      size_(std::max(1, size)),
      refresh_ms_(refresh_ms) {
  store_.OnBoardChange([this](const BoardRow& row) { Apply(row); });
  // The cursor first: what changes while the boards are first read is
  // fetched again, never missed.
  try {
    cursor_ = store_.BoardChangesSince("").cursor;
  } catch (const StoreError& e) {
    if (refreshed_) refreshed_(e.what());
  }
  if (refresh_ms_ > 0) thread_ = std::thread([this] { Loop(); });
}

BoardCache::~BoardCache() {
  {
    std::lock_guard lock(refresh_mutex_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  store_.OnBoardChange({});
}

void BoardCache::Loop() {
  std::unique_lock lock(refresh_mutex_);
  while (!stopping_) {
    stop_cv_.wait_for(lock, std::chrono::milliseconds(refresh_ms_), [&] { return stopping_; });
    if (stopping_) return;
    lock.unlock();
    std::string error;
    try {
      Refresh();
    } catch (const std::exception& e) {
      error = e.what();
      if (error.empty()) error = "failed";
    }
    if (refreshed_) refreshed_(error);
    lock.lock();
  }
}

std::shared_ptr<const std::string> BoardCache::Answer(bool live_only, const std::string& version) {
  const Key key{live_only, version};
  {
    std::lock_guard lock(mutex_);
    auto it = boards_.find(key);
    if (it != boards_.end() && !it->second.stale) return AnswerOf(it->second);
  }
  return Load(key);
}

std::shared_ptr<const std::string> BoardCache::Held(bool live_only, const std::string& version) {
  std::lock_guard lock(mutex_);
  auto it = boards_.find(Key{live_only, version});
  if (it == boards_.end() || it->second.stale) return nullptr;
  return AnswerOf(it->second);
}

std::shared_ptr<const std::string> BoardCache::AnswerOf(Board& board) {
  board.read = ++reads_;
  if (!board.answer) {
    std::vector<BoardEntry> ranked = board.entries;
    for (std::size_t i = 0; i < ranked.size(); ++i) ranked[i].rank = static_cast<int>(i) + 1;
    board.answer = std::make_shared<const std::string>(render_(ranked));
  }
  return board.answer;
}

std::shared_ptr<const std::string> BoardCache::Load(const Key& key) {
  std::size_t first_change;
  {
    std::lock_guard lock(mutex_);
    ++loads_;
    first_change = during_load_.size();
  }
  std::vector<BoardEntry> entries;
  try {
    entries = store_.Board(key.first, key.second, size_);
  } catch (...) {
    std::lock_guard lock(mutex_);
    if (--loads_ == 0) during_load_.clear();
    throw;
  }
  std::lock_guard lock(mutex_);
  if (!boards_.count(key) && boards_.size() >= kMaxBoards) {
    auto least = std::min_element(boards_.begin(), boards_.end(), [](const auto& a, const auto& b) {
      return a.second.read < b.second.read;
    });
    boards_.erase(least);
  }
  Board& board = boards_[key];
  board.complete = static_cast<int>(entries.size()) < size_;
  board.entries = std::move(entries);
  board.stale = false;
  board.answer.reset();
  // What changed while the store answered may or may not be in its
  // answer; taken again, each change leaves the board as that run is now.
  // Only this board: the others had them already.
  for (std::size_t i = first_change; i < during_load_.size(); ++i)
    ApplyTo(key, board, during_load_[i]);
  if (--loads_ == 0) during_load_.clear();
  return AnswerOf(board);
}

void BoardCache::Apply(const BoardRow& row) {
  std::lock_guard lock(mutex_);
  if (loads_ > 0) during_load_.push_back(row);
  ApplyLocked(row);
}

void BoardCache::ApplyLocked(const BoardRow& row) {
  for (auto& [key, board] : boards_) ApplyTo(key, board, row);
}

void BoardCache::ApplyTo(const Key& key, Board& board, const BoardRow& row) const {
  auto& entries = board.entries;
  auto at = std::find_if(entries.begin(), entries.end(),
                         [&](const BoardEntry& e) { return e.id == row.entry.id; });
  const bool was_on = at != entries.end();
  BoardEntry old;
  std::ptrdiff_t old_index = -1;
  if (was_on) {
    old = *at;
    old_index = at - entries.begin();
    entries.erase(at);
  }
  // As the stores' board query: verified, not hidden, holding its own
  // place (a duplicate never is on a board), of this version and list.
  const bool belongs = row.status == RunStatus::kVerified && !row.hidden && row.same_as.empty() &&
                       row.version == key.second &&
                       (!key.first || row.entry.list == RunList::kLive);
  bool put = false;
  if (belongs) {
    auto place = std::upper_bound(entries.begin(), entries.end(), row.entry, Before);
    // Beyond the end of a board that is not the whole list, a run's place
    // is not known: runs the board does not hold may come before it. Not
    // so for a run that was on it and ranks no lower than it did (the
    // same row read again, as PostgreSQL's changes bring this process's
    // own): every run off the board ranks after its old place.
    if (board.complete || place != entries.end() || (was_on && !Before(old, row.entry))) {
      const std::ptrdiff_t index = place - entries.begin();
      entries.insert(place, row.entry);
      put = true;
      // Nothing the answer shows changed: it is kept.
      if (index == old_index && Same(old, row.entry)) return;
      if (static_cast<int>(entries.size()) > size_) {
        entries.pop_back();
        board.complete = false;
      }
    }
  }
  // A run that left a board which is not the whole list leaves a place
  // that a run the board does not hold may take: read it again.
  if (was_on && !put && !board.complete) board.stale = true;
  if (was_on || put) board.answer.reset();
}

void BoardCache::Refresh() {
  std::lock_guard one(refreshing_);
  std::string cursor;
  {
    std::lock_guard lock(mutex_);
    cursor = cursor_;
  }
  BoardChanges changes = store_.BoardChangesSince(cursor);
  std::vector<Key> reload;
  {
    std::lock_guard lock(mutex_);
    cursor_ = changes.cursor;
    for (const BoardRow& row : changes.rows) {
      if (loads_ > 0) during_load_.push_back(row);
      ApplyLocked(row);
    }
    for (auto& [key, board] : boards_)
      if (changes.reload || cursor.empty() || board.stale) reload.push_back(key);
  }
  // Read here, so that the readers find them in memory.
  for (const Key& key : reload) Load(key);
}

}  // namespace scores
