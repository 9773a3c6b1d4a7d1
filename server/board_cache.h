// The board kept in memory: the best runs of each list and version that
// is asked for, in the board's order, and the answer made of them. A
// board is read far more often than it changes (a crowd of pages reads it
// every few seconds), so a read is a look-up and never a query.
//
// It follows the store: this process's own changes (a verdict, a hide,
// a reverify) come through Store::OnBoardChange and are on the board at
// once; other processes' changes are fetched once a second by a thread of
// its own (Store::BoardChangesSince), so that the board is at most about
// a second behind what GET /api/runs/ID says of a run another process
// verified or hid.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/store.h"

namespace scores {

class BoardCache {
 public:
  // Turns a board's entries (ranked from 1) into the answer sent.
  using Render = std::function<std::string(const std::vector<BoardEntry>&)>;

  // Keeps the best `size` runs of each board. `refresh_ms` > 0: a thread
  // fetches the other processes' changes that often; 0: only Refresh()
  // does. Hooks itself into `store` (Store::OnBoardChange), before the
  // store is used by several threads.
  // `refreshed` hears of each refresh of the thread once it is over: an
  // empty text when it was done, else why it failed (the boards stay as
  // they were, and the next refresh fetches all it missed).
  BoardCache(Store& store, Render render, int size = 100, Millis refresh_ms = 1000,
             std::function<void(const std::string& error)> refreshed = {});
  ~BoardCache();
  BoardCache(const BoardCache&) = delete;
  BoardCache& operator=(const BoardCache&) = delete;

  // The answer for a list and version; the first read of a board (or the
  // first after a change the cache cannot follow by itself) reads it from
  // the store. Throws StoreError when that fails.
  std::shared_ptr<const std::string> Answer(bool live_only, const std::string& version);

  // The answer as held in memory, never asking the store: nothing where
  // the board was not read yet or is to be read again.
  std::shared_ptr<const std::string> Held(bool live_only, const std::string& version);

  // Fetches and takes the other processes' changes now. Throws StoreError.
  void Refresh();

  // A run changed (its state now): the boards it is on or belongs on change.
  void Apply(const BoardRow& row);

 private:
  struct Board {
    std::vector<BoardEntry> entries;  // best first, at most size_
    bool complete = false;  // the store held no more than these when read
    bool stale = false;     // to be read again from the store
    std::shared_ptr<const std::string> answer;  // made at the first read after a change
    unsigned long long read = 0;  // when last read (reads_): the least read goes first
  };
  using Key = std::pair<bool, std::string>;  // live only, version
  void ApplyTo(const Key& key, Board& board, const BoardRow& row) const;

  void ApplyLocked(const BoardRow& row);
  // Reads a board from the store and puts it in (with what changed
  // meanwhile); its answer.
  std::shared_ptr<const std::string> Load(const Key& key);
  // Made at the first read after a change.
  std::shared_ptr<const std::string> AnswerOf(Board& board);
  void Loop();

  Store& store_;
  Render render_;
  std::function<void(const std::string&)> refreshed_;
  const int size_;
  const Millis refresh_ms_;

  std::mutex mutex_;
  std::map<Key, Board> boards_;
  // The changes taken while a board was read from the store, applied to it
  // again once read (the store's answer may be older or newer than each).
  unsigned long long loads_ = 0;  // boards being read from the store now
  std::vector<BoardRow> during_load_;
  std::string cursor_;  // Store::BoardChangesSince's
  unsigned long long reads_ = 0;

  std::mutex refreshing_;     // one refresh at a time
  std::mutex refresh_mutex_;  // the thread's wait
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace scores
