#include "desktop/shell/page_events.hpp"

#include "core/json/writer.hpp"

#include <algorithm>
#include <span>
#include <utility>
#include <variant>

namespace vornatil {

namespace {

// Stands for a piece inside the text handed to a page; a payload whose own text holds it as a
// string is handed over whole instead.
constexpr std::string_view piece_mark = "\\u0000vornatil-piece:";

} // namespace

bool holds_mark(const EventText& payload) {
    for (const auto& part : payload.parts)
        if (const auto* literal = std::get_if<std::string>(&part);
            literal && literal->find(piece_mark) != std::string::npos)
            return true;
    return false;
}

void document_committed(PageEvents& page) {
    page.committed = true;
    page.held_pieces.clear();
    ++page.document;
}

namespace {

// Nobody wants a script's result, yet WebKit turns it into a value here, in a JavaScript context
// it makes for that and drops after 10 s idle: an engine started and torn down for every
// publish. A request cancelled up front skips only that; the script runs all the same.
struct UnwantedResult {
    GCancellable* cancellable = g_cancellable_new();
    UnwantedResult() { g_cancellable_cancel(cancellable); }
    ~UnwantedResult() { g_object_unref(cancellable); }
    UnwantedResult(const UnwantedResult&) = delete;
    UnwantedResult& operator=(const UnwantedResult&) = delete;
};

// A string argument of a call, handed over without a copy here; the text must be valid UTF-8
// without a NUL, as every JSON text we write is.
GVariant* string_argument(std::string text) {
    auto* owned = new std::string(std::move(text));
    GBytes* bytes = g_bytes_new_with_free_func(
        owned->c_str(), owned->size() + 1,
        [](gpointer data) noexcept { delete static_cast<std::string*>(data); }, owned);
    GVariant* value = g_variant_new_from_bytes(G_VARIANT_TYPE_STRING, bytes, FALSE);
    g_bytes_unref(bytes);
    return value;
}

// The named string arguments of a call.
class Arguments {
  public:
    Arguments() { g_variant_builder_init(&builder_, G_VARIANT_TYPE_VARDICT); }
    Arguments(const Arguments&) = delete;
    Arguments& operator=(const Arguments&) = delete;
    Arguments& add(const char* name, std::string text) {
        g_variant_builder_add(&builder_, "{sv}", name, string_argument(std::move(text)));
        return *this;
    }
    // WebKit never takes the floating reference: left to it, the arguments would leak.
    GVariant* end() { return g_variant_ref_sink(g_variant_builder_end(&builder_)); }

  private:
    GVariantBuilder builder_;
};

// Runs `body` with the arguments. Always the same body, the text as arguments: the page's engine
// keeps the source and the compiled code of every distinct script it runs for reuse, up to tens
// of megabytes, and an event's text differs at every publish.
void call_page(WebKitWebView* view, std::string_view body, Arguments& arguments) {
    GVariant* values = arguments.end();
    const UnwantedResult unwanted;
    webkit_web_view_call_async_javascript_function(
        view, body.data(), static_cast<gssize>(body.size()), values, nullptr, nullptr,
        unwanted.cancellable, nullptr, nullptr);
    g_variant_unref(values);
}

} // namespace

// The payload goes as a string for JSON.parse, which the engine reads far faster than the same
// value as script source.
void dispatch_event_to(PageEvents& page, std::string_view name, const std::string& payload) {
    if (!page.committed) return;
    static constexpr std::string_view body =
        "window.__vornatilDispatchText&&window.__vornatilDispatchText(name,text)";
    Arguments arguments;
    arguments.add("name", std::string(name)).add("text", payload);
    call_page(page.view, body, arguments);
}

namespace {

// Pieces a page lacks beyond this much text go to it ahead of the text that names them, in
// batches of about this size: WebKit copies whatever it hands over several times in this process
// (a JavaScript string its collector frees only seconds later, its serialization), and the first
// hand-over after a page loads carries every piece, megabytes.
constexpr std::size_t ahead_bytes = 512 * 1024;

// `{"id":"json",...}`, kept by the page until a text names them.
void store_ahead(WebKitWebView* view, std::string batch) {
    static constexpr std::string_view body =
        "window.__vornatilStorePieces&&window.__vornatilStorePieces(added)";
    Arguments arguments;
    arguments.add("added", std::move(batch));
    call_page(view, body, arguments);
}

} // namespace

std::size_t added_size(std::string_view json) {
    std::size_t size = 26 + json.size();
    // Without branches and in blocks a 32-bit count holds, so that the loop runs on vectors: it
    // reads the week's text once more.
    for (std::size_t at = 0; at < json.size(); at += 65536) {
        std::uint32_t extra = 0;
        for (const char c : json.substr(at, 65536)) {
            const auto byte = static_cast<unsigned char>(c);
            extra += (byte < 0x20) * 5u + (byte >= 0x80) * 2u + (byte == '"') + (byte == '\\');
        }
        size += extra;
    }
    return size;
}

namespace {

// Writes the pieces a page lacks as `{"id":"json",...}` objects of about `ahead_bytes` each,
// each piece's text written once, straight into the object it goes out in.
class AddedBatches {
  public:
    AddedBatches(std::span<const EventPiece* const> added, const StoreAhead& ahead,
                 std::vector<std::uint64_t>& kept)
        : added_(added), ahead_(ahead), kept_(kept) {
        for (const EventPiece* piece : added)
            left_bound_ += 26 + piece->size_bound() + piece->size_bound() / 4;
    }

    // Gives `{added}` to go with the text, empty once they have all gone ahead.
    std::string write() {
        std::string piece_text;
        for (std::size_t i = 0; i < added_.size(); ++i) {
            const EventPiece& piece = *added_[i];
            piece_text.clear();
            piece.append_json(piece_text);
            const std::size_t size = added_size(piece_text);
            left_bound_ -= std::min(left_bound_, 26 + piece.size_bound() + piece.size_bound() / 4);
            if (i > first_ && size_ + size > ahead_bytes) send(i);
            if (i == first_)
                start();
            else
                batch_ += ',';
            batch_ += '"';
            json::append_uint(batch_, piece.id);
            batch_ += "\":";
            json::append_string(batch_, piece_text);
            size_ += size;
        }
        if (added_.empty()) start();
        if (sent_ || size_ > ahead_bytes) {
            send(added_.size());
            return "{}";
        }
        batch_ += '}';
        return std::move(batch_);
    }

  private:
    void start() {
        batch_ = std::string();
        batch_.reserve(std::min(ahead_bytes, left_bound_) + 64);
        batch_ += '{';
        size_ = 0;
    }
    void send(std::size_t end) {
        batch_ += '}';
        ahead_(std::exchange(batch_, std::string()));
        for (; first_ < end; ++first_)
            kept_.push_back(added_[first_]->id);
        sent_ = true;
    }

    std::span<const EventPiece* const> added_;
    const StoreAhead& ahead_;
    std::vector<std::uint64_t>& kept_;
    std::size_t left_bound_ = 0; // of the pieces not written yet
    std::string batch_;
    std::size_t first_ = 0; // of the batch being written
    std::size_t size_ = 0;  // of the batch being written, by added_size
    bool sent_ = false;
};

} // namespace

// Appends `"text",{added},[kept]`: the text with a mark in place of each piece, the pieces the page
// lacks, and the ids of all it is to keep, which it is taken to hold from then on. Many pieces
// go ahead in calls of their own, which the page runs before this text, and are kept by it.
void append_pieced(std::string& out, std::vector<std::uint64_t>& held_pieces,
                   const EventText& payload, const StoreAhead& ahead) {
    // Sorted vectors rather than sets: thousands of pieces go by at every publish.
    std::vector<std::uint64_t> held;
    std::size_t text_size = 0;
    for (const auto& part : payload.parts) {
        if (const auto* literal = std::get_if<std::string>(&part))
            text_size += literal->size();
        else
            held.push_back(std::get<std::shared_ptr<const EventPiece>>(part)->id);
    }
    text_size += held.size() * (piece_mark.size() + 22);
    std::ranges::sort(held);
    held.erase(std::unique(held.begin(), held.end()), held.end());
    std::vector<bool> listed(held.size());
    std::string text;
    text.reserve(text_size);
    std::vector<std::uint64_t> kept;
    std::vector<const EventPiece*> added;
    // Pieces side by side in an array stand as one mark of all their ids, as the page would
    // join them: a week of samples is then a few marks where it was thousands.
    bool in_mark = false, comma = false;
    for (const auto& part : payload.parts) {
        if (const auto* literal = std::get_if<std::string>(&part)) {
            if (in_mark && !comma && *literal == ",") {
                comma = true;
                continue;
            }
            if (in_mark) text += '"';
            if (comma) text += ',';
            in_mark = comma = false;
            text += *literal;
            continue;
        }
        const auto& piece = std::get<std::shared_ptr<const EventPiece>>(part);
        if (in_mark && comma) {
            text += ',';
        } else {
            if (in_mark) text += '"';
            text += '"';
            text += piece_mark;
        }
        in_mark = true;
        comma = false;
        json::append_uint(text, piece->id);
        const auto at =
            static_cast<std::size_t>(std::ranges::lower_bound(held, piece->id) - held.begin());
        if (listed[at]) continue;
        listed[at] = true;
        if (std::ranges::binary_search(held_pieces, piece->id))
            kept.push_back(piece->id);
        else
            added.push_back(piece.get());
    }
    if (in_mark) text += '"';
    if (comma) text += ',';
    held_pieces = std::move(held);

    const std::string added_text = AddedBatches(added, ahead, kept).write();
    // Sized once.
    out.reserve(out.size() + 6 * text.size() + 21 * kept.size() + added_text.size() + 32);
    json::append_string(out, text);
    out += ',';
    out += added_text;
    out += ",[";
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i > 0) out += ',';
        json::append_uint(out, kept[i]);
    }
    out += "]";
}

void append_pieced(std::string& out, PageEvents& page, const EventText& payload) {
    append_pieced(out, page.held_pieces, payload,
                  [view = page.view](std::string batch) { store_ahead(view, std::move(batch)); });
}

void dispatch_pieces_to(PageEvents& page, std::string_view name, const EventText& payload) {
    if (!page.committed) return;
    static constexpr std::string_view body =
        "window.__vornatilDispatchPieces&&"
        "window.__vornatilDispatchPieces(name,...JSON.parse(\"[\"+pieced+\"]\"))";
    std::string pieced;
    append_pieced(pieced, page, payload);
    Arguments arguments;
    arguments.add("name", std::string(name)).add("pieced", std::move(pieced));
    call_page(page.view, body, arguments);
}

} // namespace vornatil
