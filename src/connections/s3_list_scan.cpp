// Reading a ListObjects page in one pass. A listing of many objects spends
// most of its time in its pages: this reader walks the reply's elements
// without building a document tree and hands each object's texts as views
// into the reply, so an object costs no allocation here unless its texts
// hold entities (&quot; of an entity tag, &amp; of a key), which are decoded
// into buffers the reader reuses. The whole reply is still checked for
// well-formed nesting: a page cut short or a reply of another kind is an
// error, never a shorter folder.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connections/s3_xml.h"
#include "core/utils.h"

namespace s3xml {
namespace {

// Exactly the four characters XML counts as white space; unlike std::isspace the answer does not
// depend on the locale.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Expects a valid code point, which reference_value ensures. The leading byte carries the top bits
// and each later byte six more: 0xE9 becomes C3 A9, 0x20AC becomes E2 82 AC.
void append_utf8(std::string& out, uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// The character a reference stands for ("amp", "#34", "#x22"), or -1 for a
// reference that is not one of these: it is then kept as it stands.
int64_t reference_value(std::string_view name) {
    if (name == "amp") return '&';
    if (name == "lt") return '<';
    if (name == "gt") return '>';
    if (name == "quot") return '"';
    if (name == "apos") return '\'';
    // The size test comes first because name[1] is read next; a lone "#" is refused here.
    if (name.size() < 2 || name[0] != '#') return -1;
    const bool hex = name[1] == 'x' || name[1] == 'X';
    std::string_view digits = name.substr(hex ? 2 : 1);
    // Eight digits at most keep the sum within 32 bits: 0xFFFFFFFF in hex, 99,999,999 in decimal.
    if (digits.empty() || digits.size() > 8) return -1;
    uint32_t value = 0;
    for (char c : digits) {
        int digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (hex && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else return -1;
        // For "#x22" this gives 2, then 2 * 16 + 2 = 34, the double quote.
        value = value * (hex ? 16 : 10) + static_cast<uint32_t>(digit);
    }
    // Zero, values past the end of Unicode and the surrogate range have no valid UTF-8 form, so
    // such a reference stays in the text as written.
    if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return -1;
    return value;
}

// Copies the stretches between references and replaces each reference it knows: "a&amp;b&x"
// becomes "a&b&x", since the second ampersand starts no reference.
void append_decoded(std::string& out, std::string_view raw) {
    size_t at = 0;
    while (at < raw.size()) {
        const size_t amp = raw.find('&', at);
        if (amp == std::string_view::npos) break;
        out.append(raw.substr(at, amp - at));
        const size_t semi = raw.find(';', amp + 1);
        // The longest reference accepted, "#x" with eight digits, puts the semicolon 11 places
        // after the ampersand, so the limit of 12 loses none and spares reference_value the
        // far-off semicolons.
        const int64_t value = semi == std::string_view::npos || semi - amp > 12
                                  ? -1
                                  : reference_value(raw.substr(amp + 1, semi - amp - 1));
        if (value < 0) {
            // Only the ampersand is consumed, so a reference that begins right after it is still
            // found: "&&amp;" gives "&&".
            out += '&';
            at = amp + 1;
        } else {
            append_utf8(out, static_cast<uint32_t>(value));
            at = semi + 1;
        }
    }
    out.append(raw.substr(at));
}

// The text of one element: a view of the reply while it is one piece
// without references, else decoded into a buffer of its own. Only the
// element's first occurrence counts, as a reader that asks for the first
// child of a name sees it.
class Text {
public:
    // buffer_ keeps its old content and its capacity; the content is not seen while owned_ is
    // false, and add() overwrites it before setting owned_.
    void reset() {
        view_ = {};
        owned_ = false;
        seen_ = false;
    }
    // The element opens: false when an earlier one of the name was read.
    bool open() {
        if (seen_) return false;
        // Set when the element opens rather than when text arrives, so an empty first element
        // still wins over a later one of the same name.
        seen_ = true;
        return true;
    }
    // Called once per piece, because a comment or a CDATA section splits an element's text. For
    // "a<!-- -->b" the first call keeps a view of "a", the second copies it into buffer_ and
    // appends "b". `decode` is false for CDATA, where an ampersand is an ordinary character.
    void add(std::string_view raw, bool decode) {
        const bool plain = !decode || raw.find('&') == std::string_view::npos;
        if (!owned_ && view_.empty() && plain) {
            view_ = raw;
            return;
        }
        if (!owned_) {
            // The piece held as a view so far goes in first, which keeps the order; it is empty
            // when the very first piece already holds a reference.
            buffer_.assign(view_);
            owned_ = true;
        }
        if (plain) buffer_.append(raw);
        else append_decoded(buffer_, raw);
    }
    bool seen() const { return seen_; }
    // The result points into the reply or into buffer_, so it must be used or copied before this
    // Text reads another element.
    std::string_view view() const { return owned_ ? std::string_view(buffer_) : view_; }

private:
    std::string_view view_;
    std::string buffer_;
    bool owned_ = false;
    bool seen_ = false;
};

// Where the reader is in a ListBucketResult document.
enum class Slot { none, key, last_modified, size, storage_class, etag, prefix, truncated, next_marker };

// run() cuts the reply into tags and text and drives open(), text() and close(). open() chooses by
// depth and name which Text receives the characters that follow, and close() delivers a finished
// group. The document, the page and the callback are held by view or reference and must outlive
// the reader.
class ListPageReader {
public:
    ListPageReader(std::string_view doc, ListPage& page, const std::function<void(const ListedObjectView&)>& object)
        : doc_(doc), page_(page), object_(object) {}

    bool run();

private:
    // Returns false so that a caller can record the reason and stop in one statement.
    bool fail(const char* why) {
        page_.error = why;
        return false;
    }
    bool open(std::string_view name);
    void close();
    void text(std::string_view raw, bool decode) {
        // Without a target, as for indentation between tags or elements of no interest, the
        // characters are dropped.
        if (target_ != nullptr && open_names_.size() == target_depth_) target_->add(raw, decode);
    }
    Text* text_of(Slot slot) {
        switch (slot) {
        case Slot::key: return &key_;
        case Slot::last_modified: return &last_modified_;
        case Slot::size: return &size_;
        case Slot::storage_class: return &storage_class_;
        case Slot::etag: return &etag_;
        case Slot::prefix: return &prefix_;
        case Slot::truncated: return &truncated_;
        case Slot::next_marker: return &next_marker_;
        case Slot::none: break;
        }
        return nullptr;
    }

    std::string_view doc_;
    ListPage& page_;
    const std::function<void(const ListedObjectView&)>& object_;
    // The names are views into doc_, and the number of entries is the current depth:
    // ListBucketResult is 1, Contents 2, Key 3.
    std::vector<std::string_view> open_names_; // the elements open, outermost first
    bool root_seen_ = false;
    // Tells which depth 2 group is open, so that a Key counts only inside Contents and a Prefix
    // only inside CommonPrefixes.
    enum class Group { none, contents, prefixes } group_ = Group::none;
    Text* target_ = nullptr;   // the text being read, if any
    size_t target_depth_ = 0;  // the depth of its element
    // The texts of a group are reset when the next group of its kind opens; truncated_ and
    // next_marker_ belong to the whole page and are not reset.
    Text key_, last_modified_, size_, storage_class_, etag_, prefix_, truncated_, next_marker_;
};

// Fails only for a wrong or second root. Unknown elements are pushed like the others, so nesting
// is checked for them too, but they get no slot.
bool ListPageReader::open(std::string_view name) {
    if (open_names_.empty()) {
        if (root_seen_) return fail("reply is not well-formed XML: a second root element");
        root_seen_ = true;
        if (name != "ListBucketResult") return fail("reply is not a ListBucketResult document");
    }
    open_names_.push_back(name);
    const size_t depth = open_names_.size();
    // A child element ends the text of the element it is in.
    if (target_ != nullptr && depth > target_depth_) target_ = nullptr;
    Slot slot = Slot::none;
    if (depth == 2) {
        if (name == "Contents") {
            group_ = Group::contents;
            // Without the reset, an object that lacks a field such as StorageClass would show the
            // text of the object before it.
            for (Text* t : {&key_, &last_modified_, &size_, &storage_class_, &etag_}) t->reset();
        } else if (name == "CommonPrefixes") {
            group_ = Group::prefixes;
            prefix_.reset();
        } else if (name == "IsTruncated") {
            slot = Slot::truncated;
        } else if (name == "NextMarker") {
            slot = Slot::next_marker;
        }
    } else if (depth == 3 && group_ == Group::contents) {
        // Only direct children of Contents match; an element of the same name nested deeper has a
        // depth above 3 and is ignored.
        if (name == "Key") slot = Slot::key;
        else if (name == "LastModified") slot = Slot::last_modified;
        else if (name == "Size") slot = Slot::size;
        else if (name == "StorageClass") slot = Slot::storage_class;
        else if (name == "ETag") slot = Slot::etag;
    } else if (depth == 3 && group_ == Group::prefixes && name == "Prefix") {
        slot = Slot::prefix;
    }
    Text* t = text_of(slot);
    // For a repeated element open() is false and target_ stays null, so the second text is
    // dropped.
    if (t != nullptr && t->open()) {
        target_ = t;
        target_depth_ = depth;
    }
    return true;
}

// run() calls this only with an element open, and for an end tag only after its name has matched.
// The depth is taken before the pop, so it is that of the closing element.
void ListPageReader::close() {
    const size_t depth = open_names_.size();
    if (target_ != nullptr && depth == target_depth_) target_ = nullptr;
    if (depth == 2) {
        if (group_ == Group::contents) {
            // Decoded texts live in buffers that the next Contents reuses, so the callback must
            // copy what it wants to keep.
            object_(ListedObjectView{key_.view(), last_modified_.view(), size_.view(), storage_class_.view(),
                                     etag_.view()});
        } else if (group_ == Group::prefixes) {
            page_.prefixes.emplace_back(prefix_.view());
        }
        group_ = Group::none;
    }
    open_names_.pop_back();
}

// Each round consumes one stretch of text or one piece of markup and moves `at` past it. The tests
// for a comment and for CDATA must come before the general "<!" test, which would match both.
bool ListPageReader::run() {
    if (doc_.empty()) return fail("empty reply");
    const std::string_view bom = "\xEF\xBB\xBF";
    size_t at = doc_.substr(0, 3) == bom ? 3 : 0;
    const auto until = [&](std::string_view end) -> bool {
        const size_t found = doc_.find(end, at);
        if (found == std::string_view::npos) return false;
        at = found + end.size();
        return true;
    };
    while (at < doc_.size()) {
        if (doc_[at] != '<') {
            size_t next = doc_.find('<', at);
            // Trailing text runs to the end of the reply; if an element is still open, the check
            // after the loop reports it.
            if (next == std::string_view::npos) next = doc_.size();
            const std::string_view raw = doc_.substr(at, next - at);
            if (open_names_.empty()) {
                for (char c : raw)
                    if (!is_space(c)) return fail("reply is not well-formed XML: text outside the root element");
            } else {
                text(raw, true);
            }
            at = next;
            continue;
        }
        const std::string_view rest = doc_.substr(at);
        if (rest.substr(0, 4) == "<!--") {
            if (!until("-->")) return fail("reply is not well-formed XML: a comment does not end");
        } else if (rest.substr(0, 9) == "<![CDATA[") {
            if (open_names_.empty()) return fail("reply is not well-formed XML: character data outside the root");
            // The search starts behind the nine characters of the opening mark, and the content is
            // passed on undecoded.
            const size_t end = doc_.find("]]>", at + 9);
            if (end == std::string_view::npos) return fail("reply is not well-formed XML: character data do not end");
            text(doc_.substr(at + 9, end - at - 9), false);
            at = end + 3;
        } else if (rest.substr(0, 2) == "<?") {
            if (!until("?>")) return fail("reply is not well-formed XML: a declaration does not end");
        } else if (rest.substr(0, 2) == "<!") {
            if (root_seen_) return fail("reply is not well-formed XML: a document type inside the document");
            if (!until(">")) return fail("reply is not well-formed XML: a document type does not end");
        } else if (rest.substr(0, 2) == "</") {
            at += 2;
            const size_t start = at;
            while (at < doc_.size() && !is_space(doc_[at]) && doc_[at] != '>') ++at;
            const std::string_view name = doc_.substr(start, at - start);
            while (at < doc_.size() && is_space(doc_[at])) ++at;
            if (at >= doc_.size() || doc_[at] != '>') return fail("reply is not well-formed XML: an end tag does not end");
            ++at;
            // This check keeps open_names_ in step with the tags, so close() can pop without
            // testing for an empty stack.
            if (open_names_.empty() || open_names_.back() != name)
                return fail("reply is not well-formed XML: mismatched end tag");
            close();
        } else {
            ++at;
            const size_t start = at;
            while (at < doc_.size() && !is_space(doc_[at]) && doc_[at] != '>' && doc_[at] != '/' && doc_[at] != '<')
                ++at;
            const std::string_view name = doc_.substr(start, at - start);
            if (name.empty()) return fail("reply is not well-formed XML: an element without a name");
            bool empty_element = false;
            for (;;) {
                while (at < doc_.size() && is_space(doc_[at])) ++at;
                if (at >= doc_.size()) return fail("reply is not well-formed XML: a start tag does not end");
                if (doc_[at] == '>') {
                    ++at;
                    break;
                }
                if (doc_[at] == '/') {
                    if (at + 1 >= doc_.size() || doc_[at + 1] != '>')
                        return fail("reply is not well-formed XML: a start tag does not end");
                    at += 2;
                    empty_element = true;
                    break;
                }
                // An attribute: name = "value" (or 'value').
                const size_t equals = doc_.find('=', at);
                if (equals == std::string_view::npos) return fail("reply is not well-formed XML: an attribute without a value");
                at = equals + 1;
                while (at < doc_.size() && is_space(doc_[at])) ++at;
                if (at >= doc_.size() || (doc_[at] != '"' && doc_[at] != '\''))
                    return fail("reply is not well-formed XML: an attribute value without quotes");
                // The value ends at the same quote character that opened it, so a '/' or '>'
                // inside, as in a namespace URL, does not end the tag. Attribute values are
                // skipped, not kept.
                const size_t quote_end = doc_.find(doc_[at], at + 1);
                if (quote_end == std::string_view::npos)
                    return fail("reply is not well-formed XML: an attribute value does not end");
                at = quote_end + 1;
            }
            if (!open(name)) return false;
            // An element such as <Prefix/> takes the same path as an opening and a closing tag, so
            // it counts as seen with empty text.
            if (empty_element) close();
        }
    }
    if (!root_seen_) return fail("reply is not well-formed XML: no root element");
    // A reply cut right after a complete </Contents> also ends here, because the root is still
    // open.
    if (!open_names_.empty()) return fail("reply is not well-formed XML: the reply ends inside an element");
    // Another text, or no such element, means that this is the last page.
    page_.truncated = truncated_.view() == "true";
    if (next_marker_.seen()) page_.next_marker = std::string(next_marker_.view());
    return true;
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
int64_t days_from_civil(int64_t year, int64_t month, int64_t day) {
    // Years are counted from March, which puts the leap day at the end: January and February
    // belong to the year before.
    year -= month <= 2 ? 1 : 0;
    // Division truncates toward zero, so the shift by 399 makes it round down for negative years;
    // January of year 0 arrives here as year -1 and gets era -1.
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t year_of_era = year - era * 400;
    // (153 * m + 2) / 5 is the number of days before month m, with March as 0: April gives 31, May
    // 61.
    const int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
    // For 2024-03-01: 5 * 146097 + 8766 - 719468 = 19783.
    return era * 146097 + day_of_era - 719468;
}

} // namespace

// Objects reach the callback while the reply is still being read, so on an error some have already
// been delivered; a caller must check `ok` before relying on them. The prefixes found up to then
// are cleared, and `error` says why.
ListPage scan_list_page(std::string_view body, const std::function<void(const ListedObjectView&)>& object) {
    ListPage page;
    ListPageReader reader(body, page, object);
    if (!reader.run()) {
        page.prefixes.clear();
        return page;
    }
    page.ok = true;
    return page;
}

// Reads the usual form directly and leaves other texts to parseIso8601Time; empty text gives 0.
// "2024-03-01T12:30:05.000Z" is 19783 * 86400 + 45005 = 1709296205.
int64_t listed_time(std::string_view text) {
    const auto digits = [&](size_t at, size_t count, int64_t& out) {
        if (at + count > text.size()) return false;
        out = 0;
        for (size_t i = at; i < at + count; ++i) {
            if (text[i] < '0' || text[i] > '9') return false;
            out = out * 10 + (text[i] - '0');
        }
        return true;
    };
    int64_t year, month, day, hour, minute, second;
    size_t end = 19;
    // The length test guards the fixed positions, and the short-circuit order ensures that each
    // number is read only after digits() has set it. A second of 60 passes, as in a leap second,
    // and counts as the first second of the next minute.
    if (text.size() >= 20 && digits(0, 4, year) && text[4] == '-' && digits(5, 2, month) && text[7] == '-' && digits(8, 2, day) &&
        text[10] == 'T' && digits(11, 2, hour) && text[13] == ':' && digits(14, 2, minute) && text[16] == ':' &&
        digits(17, 2, second) && month >= 1 && month <= 12 && day >= 1 && day <= 31 && hour < 24 && minute < 60 &&
        second < 61) {
        // A fraction of any length is skipped, so the time is cut to whole seconds.
        if (end < text.size() && text[end] == '.') {
            ++end;
            while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
        }
        // The 'Z' must be the last character; a time with an offset such as "+02:00" goes to the
        // general parser.
        if (end + 1 == text.size() && text[end] == 'Z')
            return days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    }
    // The copy supplies the terminating null that a view into the reply lacks.
    return text.empty() ? 0 : parseIso8601Time(std::string(text).c_str());
}

// Finds where the next page starts by plain searches, without checking the nesting, so it can
// answer for a reply that scan_list_page would reject. No value means that no marker could be read
// this way, which is not proof that the listing is complete.
std::optional<std::string> glance_next_marker(std::string_view body) {
    // The text of the element `tag` found at `at` (npos when there is none),
    // unless it holds markup or entities.
    auto text_at = [body](size_t at, std::string_view tag) -> std::optional<std::string> {
        if (at == std::string_view::npos) return std::nullopt;
        // Steps over the name and its two angle brackets: 5 characters for "<Key>".
        at += tag.size() + 2;
        const size_t end = body.find('<', at);
        if (end == std::string_view::npos) return std::nullopt;
        const std::string_view text = body.substr(at, end - at);
        // References are not decoded here, and a marker with "&amp;" left in it would name the
        // wrong place, so such text yields nothing.
        if (text.empty() || text.find('&') != std::string_view::npos) return std::nullopt;
        return std::string(text);
    };
    constexpr std::string_view kTruncated = "<IsTruncated>";
    const size_t truncated = body.find(kTruncated);
    if (truncated == std::string_view::npos || body.substr(truncated + kTruncated.size(), 4) != "true") {
        return std::nullopt;
    }
    if (const size_t next = body.find("<NextMarker>"); next != std::string_view::npos) {
        // Once a NextMarker is present its result is final, even when unusable: the last key may
        // sort before a common prefix on the same page and would then be the wrong place to
        // continue.
        return text_at(next, "NextMarker");
    }
    // Without a NextMarker the listing continues after the last key of the page, hence the search
    // from the end; a page without keys yields nothing.
    return text_at(body.rfind("<Key>"), "Key");
}

} // namespace s3xml
