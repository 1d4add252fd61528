#include "gui/answer_reveal.h"

#include <algorithm>

#include <QTimer>

#include "common/text.h"
#include "config/settings.h"
#include "gui/widgets/chat_view.h"

namespace korvex {

namespace {

// The answer as characters, so that a chunk never splits one; bytes that are not UTF-8 count
// as one replacement character each.
std::u32string characters_of(const std::string& text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const std::size_t n = decode_utf8(text, i, &cp);
    if (n == 0) {
      out.push_back(U'\uFFFD');
      ++i;
    } else {
      out.push_back(cp);
      i += n;
    }
  }
  return out;
}

}  // namespace

AnswerReveal::AnswerReveal(ChatView* view, std::function<void()> hide_thinking, QObject* parent)
    : QObject(parent), _view(view), _hide_thinking(std::move(hide_thinking)) {}

// ---- fake stream ----

void AnswerReveal::start_fake_stream(const std::string& text) {
  stop_fake_stream(true);
  const std::u32string chars = characters_of(text);
  if (chars.size() < FAKE_STREAM_MIN_CHARS) {
    const std::string id = _view->start_assistant_message();
    _view->append_stream(id, text);
    _view->finish_message(id);
    return;
  }
  _stream_id = _view->start_assistant_message();
  _stream_text = chars;
  _stream_pos = 0;
  _chars_per_tick = std::max(1, static_cast<int>(settings::FAKE_STREAM_CHARS_PER_SEC * 0.05));
  _stream_timer = new QTimer(this);
  _stream_timer->setInterval(FAKE_STREAM_TICK_MS);
  connect(_stream_timer, &QTimer::timeout, this, &AnswerReveal::_fake_stream_tick);
  _stream_timer->start();
}

void AnswerReveal::_fake_stream_tick() {
  if (!_stream_id || _stream_text.empty()) {
    stop_fake_stream(false);
    return;
  }
  const std::size_t n = std::min<std::size_t>(_chars_per_tick, _stream_text.size() - _stream_pos);
  std::string chunk;
  for (std::size_t i = 0; i < n; ++i) append_utf8(chunk, _stream_text[_stream_pos + i]);
  _stream_pos += n;
  _view->append_stream(*_stream_id, chunk);
  if (_stream_pos >= _stream_text.size()) {
    _view->finish_message(*_stream_id);
    _stream_id.reset();
    stop_fake_stream(false);
  }
}

void AnswerReveal::stop_fake_stream(bool show_full) {
  if (_stream_timer) {
    _stream_timer->stop();
    _stream_timer->deleteLater();
    _stream_timer = nullptr;
  }
  if (show_full && _stream_id && !_stream_text.empty()) {
    if (_stream_pos < _stream_text.size()) {
      std::string rest;
      for (std::size_t i = _stream_pos; i < _stream_text.size(); ++i) append_utf8(rest, _stream_text[i]);
      _view->append_stream(*_stream_id, rest);
    }
    _view->finish_message(*_stream_id);
    _stream_id.reset();
  }
  _stream_text.clear();
  _stream_pos = 0;
}

void AnswerReveal::forget_fake_stream() { _stream_id.reset(); }

// ---- answers as they are written ----

void AnswerReveal::on_live_reply(const std::shared_ptr<const LiveReply>& live) {
  if (!live) return;
  if (live != _live_reply) {
    // A new reply, or an attempt that starts over: what the last one showed and no answer took
    // over is replaced, never doubled.
    const bool withdrawn = !_live_pending.empty();
    drop_live_entries();
    if (withdrawn) _view->show_thinking();
    _live_reply = live;
  }
  if (!_live_timer) {
    _live_timer = new QTimer(this);
    _live_timer->setSingleShot(true);
    _live_timer->setTimerType(Qt::PreciseTimer);
    connect(_live_timer, &QTimer::timeout, this, &AnswerReveal::_render_live);
  }
  if (_live_timer->isActive()) return;
  // The first text at once; after that at most one drawing per tick, however fast pieces come.
  const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - _live_drawn_at);
  _live_timer->start(std::max<int>(0, LIVE_TICK_MS - static_cast<int>(std::min<long long>(since.count(), LIVE_TICK_MS))));
}

void AnswerReveal::_render_live() {
  if (_live_timer) _live_timer->stop();
  if (!_live_reply) return;
  _live_drawn_at = std::chrono::steady_clock::now();
  const std::vector<std::string>& texts = _live_reply->texts;
  // Texts that went (the plain text giving way to a message call) take their entries with them.
  while (_live_ids.size() > texts.size()) {
    if (const std::optional<std::string> id = _live_ids.back()) {
      if (std::erase(_live_pending, *id)) _view->remove_message(*id);
    }
    _live_ids.pop_back();
  }
  _live_ids.resize(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (!_live_ids[i]) {
      if (texts[i].empty()) continue;
      if (_live_pending.empty()) {
        // The first text of the reply: it takes the place of the indicator, below what came before.
        if (_hide_thinking) _hide_thinking();
        _view->finish_tool_group();
        stop_fake_stream(true);
      }
      _live_ids[i] = _view->start_assistant_message();
      _live_pending.push_back(*_live_ids[i]);
    }
    if (std::find(_live_pending.begin(), _live_pending.end(), *_live_ids[i]) != _live_pending.end())
      _view->set_stream_text(*_live_ids[i], texts[i]);
  }
}

bool AnswerReveal::adopt_live_entry(const std::string& answer) {
  if (_live_timer && _live_timer->isActive()) _render_live();
  if (_live_pending.empty()) return false;
  const std::string id = _live_pending.front();
  _live_pending.erase(_live_pending.begin());
  _view->set_stream_text(id, answer);
  _view->finish_message(id);
  return true;
}

void AnswerReveal::drop_live_entries() {
  for (const std::string& id : _live_pending) _view->remove_message(id);
  forget_live_entries();
}

void AnswerReveal::stop_live_entries() {
  if (_live_timer && _live_timer->isActive()) _render_live();
  for (const std::string& id : _live_pending) {
    _view->mark_stopped(id);
    _view->finish_message(id);
  }
  forget_live_entries();
}

void AnswerReveal::forget_live_entries() {
  if (_live_timer) _live_timer->stop();
  _live_reply.reset();
  _live_ids.clear();
  _live_pending.clear();
}

}  // namespace korvex
