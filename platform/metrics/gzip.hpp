// Compression of a scrape for a client that asks for it (Accept-Encoding: gzip).
#pragma once

#include <string>
#include <string_view>

namespace metrics
{

// True when ACCEPTENCODING (the header's value) admits gzip: "gzip" or "*" with a q-value above 0.
bool AcceptsGzip(std::string_view acceptEncoding);

// TEXT as one gzip member. Throws std::runtime_error when zlib fails (out of memory).
std::string Gzip(std::string_view text);

} // namespace metrics
