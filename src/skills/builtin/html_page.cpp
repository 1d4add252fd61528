#include "skills/builtin/html_page.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <unordered_set>

#include <gumbo.h>

#include "common/text.h"

namespace korvex {
namespace {

// ---------------------------------------------------------------------------------------
// Bounding the nesting. A light model of the HTML tree builder, run over the raw markup:
// it keeps a stack of the elements it believes open and closes them by the builder's rules
// where those are simple, and otherwise keeps them open. Its depth therefore errs high, and
// a start tag that would take it past the limit is left out.

using NameSet = std::unordered_set<std::string_view>;

const NameSet& void_elements() {
  static const NameSet s = {"area",  "base",  "basefont", "bgsound", "br",     "col",   "embed", "frame", "hr",
                            "image", "img",   "input",    "keygen",  "link",   "meta",  "param", "source",
                            "track", "wbr"};
  return s;
}

const NameSet& formatting_elements() {
  static const NameSet s = {"a", "b", "big", "code", "em", "font", "i", "nobr", "s", "small", "strike", "strong",
                            "tt", "u"};
  return s;
}

const NameSet& special_elements() {
  static const NameSet s = {
      "address", "applet", "area", "article", "aside", "base", "basefont", "bgsound", "blockquote", "body",
      "br", "button", "caption", "center", "col", "colgroup", "dd", "details", "dir", "div", "dl", "dt",
      "embed", "fieldset", "figcaption", "figure", "footer", "form", "frame", "frameset", "h1", "h2", "h3",
      "h4", "h5", "h6", "head", "header", "hgroup", "hr", "html", "iframe", "img", "input", "keygen", "li",
      "link", "listing", "main", "marquee", "menu", "meta", "nav", "noembed", "noframes", "noscript", "object",
      "ol", "p", "param", "plaintext", "pre", "script", "search", "section", "select", "source", "style",
      "summary", "table", "tbody", "td", "template", "textarea", "tfoot", "th", "thead", "title", "tr", "track",
      "ul", "wbr", "xmp", "mi", "mo", "mn", "ms", "mtext", "annotation-xml", "foreignobject", "desc"};
  return s;
}

// Elements where the builder's ordinary scope search stops.
const NameSet& scope_boundaries() {
  static const NameSet s = {"applet", "caption", "html", "table", "td", "th", "marquee", "object", "template",
                            "mi", "mo", "mn", "ms", "mtext", "annotation-xml", "foreignobject", "desc", "title"};
  return s;
}

// Start tags that close an open p first.
const NameSet& closes_p() {
  static const NameSet s = {"address", "article", "aside", "blockquote", "center", "details", "dialog", "dir",
                            "div", "dl", "fieldset", "figcaption", "figure", "footer", "header", "hgroup",
                            "main", "menu", "nav", "ol", "p", "search", "section", "summary", "ul", "h1",
                            "h2", "h3", "h4", "h5", "h6", "pre", "listing", "form", "table", "hr", "xmp",
                            "li", "dd", "dt", "plaintext"};
  return s;
}

bool is_heading(std::string_view n) { return n.size() == 2 && n[0] == 'h' && n[1] >= '1' && n[1] <= '6'; }
bool is_table_part(std::string_view n) {
  return n == "table" || n == "tbody" || n == "thead" || n == "tfoot" || n == "tr" || n == "td" || n == "th" ||
         n == "caption" || n == "colgroup";
}

bool html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

class NestingModel {
 public:
  explicit NestingModel(int cap) : cap_(static_cast<std::size_t>(cap)) {}

  std::size_t depth() const { return stack_.size() + formatting_; }
  int open_count(const std::string& name) const {
    const auto it = open_.find(name);
    return it == open_.end() ? 0 : it->second;
  }

  // Gives whether the start tag is kept.
  bool start(const std::string& name) {
    if (void_elements().count(name) || name == "html" || name == "head" || name == "body") return true;
    if (formatting_elements().count(name)) {
      if (depth() >= cap_) return false;
      ++formatting_;
      return true;
    }
    if (closes_p().count(name)) close_in_scope("p", true);
    if (name == "li") close_list_item({"li"});
    if (name == "dd" || name == "dt") close_list_item({"dd", "dt"});
    if (is_heading(name) && !stack_.empty() && is_heading(stack_.back())) pop_to(stack_.size() - 1);
    if ((name == "option" || name == "optgroup") && !stack_.empty() && stack_.back() == "option") pop_to(stack_.size() - 1);
    if (name == "button") close_in_scope("button", false);
    if (name == "td" || name == "th") close_in_table({"td", "th"});
    if (name == "tr") close_in_table({"tr"});
    if (name == "tbody" || name == "thead" || name == "tfoot") close_in_table({"tbody", "thead", "tfoot"});
    if (depth() >= cap_) return false;
    push(name);
    return true;
  }

  void end(const std::string& name) {
    if (formatting_elements().count(name)) {
      if (formatting_ > 0) --formatting_;
      return;
    }
    if (name == "p" || name == "li" || name == "dd" || name == "dt" || name == "button") {
      close_in_scope(name, name == "p" || name == "button");
      return;
    }
    if (is_table_part(name)) {
      close_in_table({name});
      return;
    }
    if (!is_heading(name) && !open(name)) return;
    const bool special = special_elements().count(name) > 0;
    for (std::size_t i = stack_.size(); i-- > 0;) {
      const std::string& open = stack_[i];
      if (open == name || (is_heading(name) && is_heading(open))) {
        pop_to(i);
        return;
      }
      if (special ? scope_boundaries().count(open) > 0 : special_elements().count(open) > 0) return;
    }
  }

 private:
  bool open(std::string_view name) const {
    const auto it = open_.find(std::string(name));
    return it != open_.end() && it->second > 0;
  }
  void push(const std::string& name) {
    stack_.push_back(name);
    ++open_[name];
  }
  // Closes the entries from index i up.
  void pop_to(std::size_t i) {
    while (stack_.size() > i) {
      --open_[stack_.back()];
      stack_.pop_back();
    }
  }
  bool any_open(std::initializer_list<std::string_view> names) const {
    for (const auto n : names)
      if (open(n)) return true;
    return false;
  }

  void close_in_scope(std::string_view name, bool button_scope) {
    if (!open(name)) return;
    for (std::size_t i = stack_.size(); i-- > 0;) {
      if (stack_[i] == name) {
        pop_to(i);
        return;
      }
      if (scope_boundaries().count(stack_[i]) || (button_scope && stack_[i] == "button")) return;
      if (name == "li" && (stack_[i] == "ol" || stack_[i] == "ul")) return;
    }
  }
  void close_list_item(std::initializer_list<std::string_view> names) {
    if (!any_open(names)) return;
    for (std::size_t i = stack_.size(); i-- > 0;) {
      const std::string& open = stack_[i];
      if (std::find(names.begin(), names.end(), open) != names.end()) {
        pop_to(i);
        return;
      }
      if (special_elements().count(open) && open != "address" && open != "div" && open != "p") return;
    }
  }
  void close_in_table(std::initializer_list<std::string_view> names) {
    if (!any_open(names)) return;
    for (std::size_t i = stack_.size(); i-- > 0;) {
      const std::string& open = stack_[i];
      if (std::find(names.begin(), names.end(), open) != names.end()) {
        pop_to(i);
        return;
      }
      if (open == "table" || open == "html" || open == "template") return;
    }
  }

  std::size_t cap_;
  std::vector<std::string> stack_;
  std::map<std::string, int> open_;  // entries on the stack by name: most searches end here
  std::size_t formatting_ = 0;  // formatting elements: the builder may reopen them later
};

// Where a tag that starts at `i` (just after its name) ends: the index after its '>', or
// npos when the input ends inside it. Follows the tokenizer's attribute states, so that a
// '>' inside a quoted value does not end the tag and one after a stray quote does.
std::size_t tag_end(std::string_view s, std::size_t i, bool* self_closing) {
  enum State { before_name, name, after_name, before_value, dq, sq, unquoted, after_quoted, slash };
  State st = before_name;
  *self_closing = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    switch (st) {
      case before_name:
        if (html_space(c)) break;
        if (c == '/') st = slash;
        else if (c == '>') return i + 1;
        else st = name;
        break;
      case name:
        if (html_space(c)) st = after_name;
        else if (c == '/') st = slash;
        else if (c == '=') st = before_value;
        else if (c == '>') return i + 1;
        break;
      case after_name:
        if (html_space(c)) break;
        if (c == '/') st = slash;
        else if (c == '=') st = before_value;
        else if (c == '>') return i + 1;
        else st = name;
        break;
      case before_value:
        if (html_space(c)) break;
        if (c == '"') st = dq;
        else if (c == '\'') st = sq;
        else if (c == '>') return i + 1;
        else st = unquoted;
        break;
      case dq:
        if (c == '"') st = after_quoted;
        break;
      case sq:
        if (c == '\'') st = after_quoted;
        break;
      case unquoted:
        if (html_space(c)) st = before_name;
        else if (c == '>') return i + 1;
        break;
      case after_quoted:
        if (html_space(c)) st = before_name;
        else if (c == '/') st = slash;
        else if (c == '>') return i + 1;
        else {
          st = before_name;
          --i;
        }
        break;
      case slash:
        if (c == '>') {
          *self_closing = true;
          return i + 1;
        }
        st = before_name;
        --i;
        break;
    }
  }
  return std::string_view::npos;
}

std::size_t find_ci(std::string_view s, std::string_view needle, std::size_t from) {
  for (std::size_t i = from; i + needle.size() <= s.size(); ++i) {
    std::size_t k = 0;
    while (k < needle.size() && lower(s[i + k]) == needle[k]) ++k;
    if (k == needle.size()) return i;
  }
  return std::string_view::npos;
}

// ---------------------------------------------------------------------------------------
// The parsed tree.

struct Parsed {
  GumboOptions options = kGumboDefaultOptions;
  GumboOutput* output = nullptr;
  std::string source;  // the parser's nodes point into it

  explicit Parsed(std::string_view html) : source(bound_html_nesting(html)) {
    // Recording parse errors copies the open-element stack for each one: memory that grows
    // with the square of the nesting. Nobody reads them.
    options.max_errors = 0;
    output = gumbo_parse_with_options(&options, source.data(), source.size());
  }
  ~Parsed() {
    if (output) gumbo_destroy_output(&options, output);
  }
  Parsed(const Parsed&) = delete;
  Parsed& operator=(const Parsed&) = delete;
};

const GumboElement* element(const GumboNode* n) {
  return n && (n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE) ? &n->v.element : nullptr;
}

std::string_view attr(const GumboNode* n, const char* name) {
  const GumboElement* e = element(n);
  if (!e) return {};
  const GumboAttribute* a = gumbo_get_attribute(&e->attributes, name);
  return a ? std::string_view(a->value) : std::string_view();
}

bool has_attr(const GumboNode* n, const char* name) {
  const GumboElement* e = element(n);
  return e && gumbo_get_attribute(&e->attributes, name) != nullptr;
}

bool has_class(const GumboNode* n, std::string_view cls) {
  const std::string_view v = attr(n, "class");
  std::size_t i = 0;
  while (i < v.size()) {
    while (i < v.size() && html_space(v[i])) ++i;
    std::size_t j = i;
    while (j < v.size() && !html_space(v[j])) ++j;
    if (j > i && v.substr(i, j - i) == cls) return true;
    i = j;
  }
  return false;
}

bool is_tag(const GumboNode* n, GumboTag tag) {
  const GumboElement* e = element(n);
  return e && e->tag == tag;
}

const GumboVector* children(const GumboNode* n) {
  if (n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE) return &n->v.element.children;
  if (n->type == GUMBO_NODE_DOCUMENT) return &n->v.document.children;
  return nullptr;
}

// Visits the nodes under `root` (root included) in document order, with an explicit stack.
// `visit` gives whether to go into the node's children.
template <typename Visit>
void walk(const GumboNode* root, Visit visit) {
  std::vector<const GumboNode*> stack = {root};
  while (!stack.empty()) {
    const GumboNode* n = stack.back();
    stack.pop_back();
    if (!visit(n)) continue;
    if (const GumboVector* kids = children(n))
      for (unsigned i = kids->length; i-- > 0;) stack.push_back(static_cast<const GumboNode*>(kids->data[i]));
  }
}

bool is_text(const GumboNode* n) {
  return n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE || n->type == GUMBO_NODE_CDATA;
}

// All text pieces under `root`, each trimmed, joined by nothing.
std::string joined_text(const GumboNode* root) {
  std::string out;
  walk(root, [&](const GumboNode* n) {
    if (is_text(n)) out += trim(n->v.text.text);
    return true;
  });
  return sanitize_utf8(out);
}

// The first element under `root` (excluding root) for which `match` holds.
template <typename Match>
const GumboNode* first_below(const GumboNode* root, Match match) {
  const GumboNode* found = nullptr;
  walk(root, [&](const GumboNode* n) {
    if (found) return false;
    if (n != root && element(n) && match(n)) {
      found = n;
      return false;
    }
    return true;
  });
  return found;
}

bool contains(std::string_view haystack, std::string_view needle) { return haystack.find(needle) != std::string_view::npos; }

// Page furniture that never holds what a reader came for.
bool removed(const GumboNode* n) {
  const GumboElement* e = element(n);
  if (!e) return false;
  switch (e->tag) {
    case GUMBO_TAG_SCRIPT: case GUMBO_TAG_STYLE: case GUMBO_TAG_NAV: case GUMBO_TAG_FOOTER:
    case GUMBO_TAG_HEADER: case GUMBO_TAG_ASIDE: case GUMBO_TAG_FORM: case GUMBO_TAG_IFRAME:
    case GUMBO_TAG_NOSCRIPT: case GUMBO_TAG_SVG: case GUMBO_TAG_BUTTON: case GUMBO_TAG_INPUT:
    case GUMBO_TAG_SELECT: case GUMBO_TAG_TEXTAREA:
      return true;
    default:
      break;
  }
  if (has_attr(n, "role")) {
    const std::string_view role = attr(n, "role");
    if (role == "banner" || role == "navigation" || role == "complementary") return true;
  }
  const std::string_view cls = attr(n, "class");
  for (const char* word : {"sidebar", "advertisement", "cookie", "popup", "modal"})
    if (contains(cls, word)) return true;
  const std::string_view id = attr(n, "id");
  for (const char* word : {"sidebar", "advertisement", "cookie"})
    if (contains(id, word)) return true;
  return false;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding: '+' is a blank, %XX a byte; a stray '%' stays as it is.
std::string form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() + 0 && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return sanitize_utf8(out);
}

}  // namespace

std::string bound_html_nesting(std::string_view s, int max_depth, int max_tables) {
  NestingModel model(max_depth);
  std::string out;
  out.reserve(s.size());
  bool foreign_seen = false;  // after svg or math, script and style no longer hide markup for sure
  // Tables opened too deep: their tags and those of everything tabular inside them are dropped,
  // and the model never sees them, so that the output, read again, keeps every tag it has.
  int dropped_tables = 0;
  auto tabular = [](const std::string& name) { return is_table_part(name) || name == "col"; };
  // A '<' of text right before a dropped tag would join what follows it into markup ("<" "<b>"
  // "x>" reads "<x>" once the tag is gone): it is written as a reference instead.
  auto drop_tag = [&out] {
    if (!out.empty() && out.back() == '<') {
      out.pop_back();
      out += "&lt;";
    }
  };
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t lt = s.find('<', i);
    if (lt == std::string_view::npos) {
      out.append(s.substr(i));
      break;
    }
    out.append(s.substr(i, lt - i));
    i = lt;
    const char next = lt + 1 < s.size() ? s[lt + 1] : '\0';
    if (next == '!' || next == '?' || (next == '/' && !(lt + 2 < s.size() && ascii_alpha(s[lt + 2])))) {
      // Comments, doctypes and bogus comments: text to the parser, whatever they hold.
      std::size_t end;
      if (s.substr(lt, 4) == "<!--") {
        const std::size_t a = s.find("-->", lt + 2);
        const std::size_t b = s.find("--!>", lt + 2);
        const std::size_t e = std::min(a, b);
        end = e == std::string_view::npos ? s.size() : e + (e == a ? 3 : 4);
      } else {
        const std::size_t gt = s.find('>', lt + 2);
        end = gt == std::string_view::npos ? s.size() : gt + 1;
      }
      if (next == '/' && lt + 2 < s.size() && s[lt + 2] == '>') end = lt + 3;
      out.append(s.substr(lt, end - lt));
      i = end;
      continue;
    }
    const bool closing = next == '/';
    const std::size_t name_start = lt + 1 + (closing ? 1 : 0);
    if (name_start >= s.size() || !ascii_alpha(s[name_start])) {
      out += '<';
      i = lt + 1;
      continue;
    }
    std::size_t name_end = name_start;
    while (name_end < s.size() && !html_space(s[name_end]) && s[name_end] != '/' && s[name_end] != '>') ++name_end;
    std::string name;
    name.reserve(name_end - name_start);
    for (std::size_t k = name_start; k < name_end; ++k) name += lower(s[k]);
    bool self_closing = false;
    const std::size_t end = tag_end(s, name_end, &self_closing);
    if (end == std::string_view::npos) {
      out.append(s.substr(lt));  // the parser drops a tag cut off by the end of input
      break;
    }
    const std::string_view tag = s.substr(lt, end - lt);
    i = end;
    if (closing) {
      if (dropped_tables > 0 && tabular(name)) {
        if (name == "table") --dropped_tables;
        drop_tag();
        continue;
      }
      model.end(name);
      out.append(tag);
      continue;
    }
    if (tabular(name) && (dropped_tables > 0 || (name == "table" && max_tables >= 0 &&
                                                 model.open_count("table") >= max_tables))) {
      if (name == "table") ++dropped_tables;
      drop_tag();
      continue;
    }
    if (!foreign_seen && (name == "script" || name == "style")) {
      // Raw text up to the first possible end tag: what lies between is never markup.
      out.append(tag);
      std::size_t close = i;
      while (true) {
        close = find_ci(s, "</" + name, close);
        if (close == std::string_view::npos) break;
        const std::size_t after = close + 2 + name.size();
        if (after >= s.size() || html_space(s[after]) || s[after] == '/' || s[after] == '>') break;
        close = after;
      }
      const std::size_t stop = close == std::string_view::npos ? s.size() : close;
      out.append(s.substr(i, stop - i));
      i = stop;
      continue;
    }
    if (model.start(name)) {
      out.append(tag);
      // A dropped one starts nothing foreign in the output.
      if (name == "svg" || name == "math") foreign_seen = true;
    } else {
      drop_tag();
    }
  }
  return out;
}

int parsed_depth(std::string_view html) {
  const Parsed page(html);
  int deepest = 0;
  std::vector<std::pair<const GumboNode*, int>> stack = {{page.output->document, 0}};
  while (!stack.empty()) {
    const auto [n, d] = stack.back();
    stack.pop_back();
    deepest = std::max(deepest, d);
    if (const GumboVector* kids = children(n))
      for (unsigned i = 0; i < kids->length; ++i) stack.emplace_back(static_cast<const GumboNode*>(kids->data[i]), d + 1);
  }
  return deepest;
}

std::string query_value(std::string_view url, std::string_view key) {
  const std::size_t hash = url.find('#');
  if (hash != std::string_view::npos) url = url.substr(0, hash);
  const std::size_t q = url.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view query = url.substr(q + 1);
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos || eq + 1 == pair.size()) continue;  // no value: not taken
    if (form_decode(pair.substr(0, eq)) == key) return form_decode(pair.substr(eq + 1));
  }
  return {};
}

std::vector<SearchHit> parse_search_results(std::string_view html, long long max_results) {
  std::vector<SearchHit> hits;
  if (max_results <= 0) return hits;
  const Parsed page(html);
  std::vector<const GumboNode*> results;
  walk(page.output->document, [&](const GumboNode* n) {
    if (has_class(n, "result")) results.push_back(n);
    return true;
  });
  for (const GumboNode* result : results) {
    if (static_cast<long long>(hits.size()) >= max_results) break;
    // The title link: an "a" below the result that has a "result__title" element above it.
    const GumboNode* link = first_below(result, [](const GumboNode* n) {
      if (!is_tag(n, GUMBO_TAG_A)) return false;
      for (const GumboNode* up = n->parent; up; up = up->parent)
        if (has_class(up, "result__title")) return true;
      return false;
    });
    if (!link) continue;
    SearchHit hit;
    hit.title = joined_text(link);
    hit.url = sanitize_utf8(attr(link, "href"));
    if (contains(hit.url, "uddg=")) {
      std::string target = query_value(hit.url, "uddg");
      if (!target.empty()) hit.url = std::move(target);
    }
    if (const GumboNode* snippet = first_below(result, [](const GumboNode* n) { return has_class(n, "result__snippet"); }))
      hit.snippet = joined_text(snippet);
    hits.push_back(std::move(hit));
  }
  return hits;
}

std::string reduce_page(std::string_view html) {
  const Parsed page(html);
  const GumboNode* found[7] = {};  // main, article, div#content, div.content, div#main, div.main, body
  walk(page.output->document, [&](const GumboNode* n) {
    if (n->type == GUMBO_NODE_DOCUMENT) return true;
    if (!element(n) || removed(n)) return false;
    const bool div = is_tag(n, GUMBO_TAG_DIV);
    const GumboNode* const candidates[7] = {
        is_tag(n, GUMBO_TAG_MAIN) ? n : nullptr,
        is_tag(n, GUMBO_TAG_ARTICLE) ? n : nullptr,
        div && has_attr(n, "id") && attr(n, "id") == "content" ? n : nullptr,
        div && has_class(n, "content") ? n : nullptr,
        div && has_attr(n, "id") && attr(n, "id") == "main" ? n : nullptr,
        div && has_class(n, "main") ? n : nullptr,
        is_tag(n, GUMBO_TAG_BODY) ? n : nullptr,
    };
    for (int k = 0; k < 7; ++k)
      if (!found[k] && candidates[k]) found[k] = candidates[k];
    return true;
  });
  const GumboNode* root = page.output->document;
  for (const GumboNode* f : found)
    if (f) {
      root = f;
      break;
    }

  std::string text;
  walk(root, [&](const GumboNode* n) {
    if (is_text(n)) {
      std::string piece = trim(n->v.text.text);
      if (!piece.empty()) {
        if (!text.empty()) text += '\n';
        text += piece;
      }
      return false;
    }
    if (n->type != GUMBO_NODE_ELEMENT && n->type != GUMBO_NODE_TEMPLATE && n->type != GUMBO_NODE_DOCUMENT) return false;
    if (n->type != GUMBO_NODE_DOCUMENT && removed(n)) return false;
    if (is_tag(n, GUMBO_TAG_IMG)) {
      const std::string alt = trim(attr(n, "alt"));
      if (!alt.empty()) {
        if (!text.empty()) text += '\n';
        text += "[Image: " + alt + "]";
      }
      return false;
    }
    return true;
  });

  // The parser's text is not always valid UTF-8: a numeric character reference too large
  // for its arithmetic comes out as bytes of no character.
  text = sanitize_utf8(text);
  // Runs of three or more line breaks become two; runs of blanks one blank.
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '\n' || c == ' ') {
      std::size_t j = i;
      while (j < text.size() && text[j] == c) ++j;
      const std::size_t run = j - i;
      if (c == '\n') out.append(run >= 3 ? 2 : run, '\n');
      else out += ' ';
      i = j;
    } else {
      out += c;
      ++i;
    }
  }
  return trim(out);
}

}  // namespace korvex
