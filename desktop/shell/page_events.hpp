// Events handed to a page's bridge: plain ones as text, and those made of pieces with only the
// pieces the page lacks. Main thread only.
#pragma once

#include "desktop/state/shell.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>
#include <webkit2/webkit2.h>

namespace vornatil {

// What one web view's page holds.
struct PageEvents {
    WebKitWebView* view = nullptr;
    // Whether the page's document exists yet: before, no bridge could take an event.
    bool committed = false;
    // The event pieces the page holds: those of the last event handed to it since its
    // document was committed.
    std::vector<std::uint64_t> held_pieces; // in order
    // Counts the documents committed, so that a reply meant for an earlier one leaves the
    // pieces of the present one alone.
    std::uint64_t document = 0;
};

// A new document has a bridge of its own, without pieces.
void document_committed(PageEvents& page);

// Whether the payload's own text holds the mark that stands for a piece; such a payload goes
// whole.
bool holds_mark(const EventText& payload);

void dispatch_event_to(PageEvents& page, std::string_view name, const std::string& payload);
void dispatch_pieces_to(PageEvents& page, std::string_view name, const EventText& payload);

// Appends `"text",{added},[kept]` for the page, which is taken to hold those pieces from then on.
void append_pieced(std::string& out, PageEvents& page, const EventText& payload);
// The same for a page that holds `held_pieces` (updated); many added pieces go to `ahead`
// instead, as `{added}` batches of their own, in the order the page is to store them.
using StoreAhead = std::function<void(std::string batch)>;
void append_pieced(std::string& out, std::vector<std::uint64_t>& held_pieces,
                   const EventText& payload, const StoreAhead& ahead);

// The length of `"id":"json"` with the longest escapes, byte by byte: the batches are cut by it.
std::size_t added_size(std::string_view json);

} // namespace vornatil
