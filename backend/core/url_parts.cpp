/*
 * Splits, checks, joins and rewrites URLs and their hosts. split_url_strict adds bracket and
 * Unicode checks to the basic split, and join_url runs both of its inputs through it before
 * resolving one against the other and rebuilding the text with unsplit. parse_authority breaks an
 * authority into host and port, idna_to_ascii_host turns a host into its ASCII form, and
 * host_for_url makes such a host fit for a URL again. Input these checks refuse is reported as
 * ValueError.
 */
#include "backend/core/url_parts.h"

#include <idna.h>

#include <cstdlib>
#include <memory>

#include "backend/common/ascii.h"
#include "backend/common/regex.h"
#include "backend/common/text.h"
#include "backend/common/unicode.h"
#include "backend/common/unicode_normalize.h"
#include "backend/common/url_codec.h"
#include "backend/common/utf8.h"
#include "backend/core/public_address.h"
#include "backend/core/typed_errors.h"

namespace kestrane {

namespace {

bool is_ascii_text(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// Takes the text between the brackets. A leading "v" selects the IPvFuture form; otherwise a zone
// is cut off first, so "fe80::1%eth0" is checked as "fe80::1", and an empty zone or a second "%"
// is refused.
void check_bracketed_host(std::string_view host) {
  if (!host.empty() && host[0] == 'v') {
    static const Regex FUTURE(R"(\Av[a-fA-F0-9]+\..+\Z)", RX_DOTALL);
    if (!FUTURE.match(host)) throw ValueError("IPvFuture address is invalid");
    return;
  }
  std::string_view address = host;
  size_t percent = host.find('%');
  if (percent != std::string_view::npos) {
    std::string_view zone = host.substr(percent + 1);
    if (zone.empty() || zone.find('%') != std::string_view::npos) {
      throw ValueError("'" + std::string(host) + "' does not appear to be an IPv4 or IPv6 address");
    }
    address = host.substr(0, percent);
  }
  if (percent == std::string_view::npos && parse_ipv4_strict(host)) {
    throw ValueError("An IPv4 address cannot be in brackets");
  }
  if (!parse_ipv6(address)) {
    throw ValueError("'" + std::string(host) + "' does not appear to be an IPv4 or IPv6 address");
  }
}

// Python refuses an authority whose NFKC form holds delimiters the original did not.
void check_netloc(std::string_view netloc) {
  if (netloc.empty() || is_ascii_text(netloc)) return;
  // Delimiters already present are removed first, so that those found after normalization are new
  // ones. U+2100, for instance, becomes "a/c", whose slash would end the authority early.
  std::string n = replace_all(
      replace_all(replace_all(replace_all(netloc, "@", ""), ":", ""), "#", ""), "?", "");
  std::string normalized = nfkc(n);
  if (normalized == n) return;
  for (char c : std::string_view("/?#@:")) {
    if (normalized.find(c) != std::string::npos) {
      throw ValueError("netloc '" + std::string(netloc) +
                       "' contains invalid characters under NFKC normalization");
    }
  }
}

// Byte sequences that idna_to_ascii_host turns into "." before it splits a host into labels.
const char* const DOT_FORMS[] = {"\xE3\x80\x82", "\xEF\xBC\x8E", "\xEF\xBD\xA1"};

std::string label_to_ascii(const std::string& label) {
  if (is_ascii_text(label)) {
    if (label.empty() || label.size() > 63) throw ValueError("label empty or too long");
    return label;
  }
  char* output = nullptr;
  int rc = idna_to_ascii_8z(label.c_str(), &output, 0);
  // libidn allocates the result with malloc; the owner frees it on the throwing paths as well.
  std::unique_ptr<char, decltype(&std::free)> owned(output, &std::free);
  if (rc != IDNA_SUCCESS || output == nullptr) {
    throw ValueError(std::string("IDNA conversion failed: ") +
                     idna_strerror(static_cast<Idna_rc>(rc)));
  }
  std::string ascii(output);
  if (ascii.empty() || ascii.size() > 63) throw ValueError("label empty or too long");
  return ascii;
}

// The scheme lists are separate because the properties differ: "telnet" takes an authority here
// but is absent from uses_relative, so join_url returns a telnet reference unchanged.
bool uses_netloc(std::string_view scheme) {
  for (const char* s :
       {"",        "ftp",   "http",  "gopher", "nntp",     "telnet", "imap",  "wais",  "file",
        "mms",     "https", "shttp", "snews",  "prospero", "rtsp",   "rtspu", "rsync", "svn",
        "svn+ssh", "sftp",  "nfs",   "git",    "git+ssh",  "ws",     "wss"}) {
    if (scheme == s) return true;
  }
  return false;
}

bool uses_relative(std::string_view scheme) {
  for (const char* s :
       {"", "ftp", "http", "gopher", "nntp", "imap", "wais", "file", "https", "shttp", "mms",
        "prospero", "rtsp", "rtspu", "sftp", "svn", "svn+ssh", "ws", "wss"}) {
    if (scheme == s) return true;
  }
  return false;
}

bool uses_params(std::string_view scheme) {
  for (const char* s : {"", "ftp", "hdl", "prospero", "http", "imap", "https", "shttp", "rtsp",
                        "rtspu", "sip", "sips", "mms", "sftp", "tel"}) {
    if (scheme == s) return true;
  }
  return false;
}

// urlparse's parameters: what follows the first ";" of the last path segment. Taken off
// `path`; an empty one is dropped when the URL is put together again.
std::string take_params(std::string& path) {
  const size_t slash = path.rfind('/');
  // The search starts at the last slash, so earlier segments keep theirs: "/a;x/b;y" gives "y" and
  // leaves "/a;x/b".
  const size_t semicolon = path.find(';', slash == std::string::npos ? 0 : slash);
  if (semicolon == std::string::npos) return {};
  std::string params = path.substr(semicolon + 1);
  path.resize(semicolon);
  return params;
}

std::string unsplit(const UrlParts& u) {
  std::string url = u.path;
  if (!u.netloc.empty() ||
      (!u.scheme.empty() && uses_netloc(u.scheme) && url.rfind("//", 0) != 0)) {
    if (!url.empty() && url[0] != '/') url = "/" + url;
    url = "//" + u.netloc + url;
  }
  if (!u.scheme.empty()) url = u.scheme + ":" + url;
  if (!u.query.empty()) url += "?" + u.query;
  if (!u.fragment.empty()) url += "#" + u.fragment;
  return url;
}

}  // namespace

UrlParts split_url_strict(std::string_view url) {
  UrlParts parts = split_url(url);
  if (!parts.valid) throw ValueError("Invalid IPv6 URL");
  if (parts.netloc.find('[') != std::string::npos && parts.netloc.find(']') != std::string::npos) {
    std::string after_open = partition(parts.netloc, "[").after;
    check_bracketed_host(partition(after_open, "]").before);
  }
  check_netloc(parts.netloc);
  return parts;
}

UrlAuthority parse_authority(std::string_view netloc) {
  UrlAuthority out;
  // The last "@" counts, so a password holding one stays in the userinfo.
  size_t at = netloc.rfind('@');
  out.has_userinfo = at != std::string_view::npos;
  std::string_view hostinfo = out.has_userinfo ? netloc.substr(at + 1) : netloc;
  std::string hostname;
  std::string port;
  size_t open = hostinfo.find('[');
  if (open != std::string_view::npos) {
    std::string_view bracketed = hostinfo.substr(open + 1);
    size_t close = bracketed.find(']');
    hostname = std::string(bracketed.substr(0, close));
    if (close != std::string_view::npos) {
      std::string_view rest = bracketed.substr(close + 1);
      size_t c = rest.find(':');
      if (c != std::string_view::npos) port = std::string(rest.substr(c + 1));
    }
  } else {
    size_t c = hostinfo.find(':');
    hostname = std::string(hostinfo.substr(0, c));
    if (c != std::string_view::npos) port = std::string(hostinfo.substr(c + 1));
  }
  if (!hostname.empty()) {
    // The zone of an IPv6 literal keeps its case.
    Partition parts = partition(hostname, "%");
    out.hostname = to_lower(parts.before) + parts.sep + parts.after;
  }
  if (!port.empty()) {
    bool digits = true;
    for (char c : port) digits = digits && is_ascii_digit(c);
    if (!digits)
      throw ValueError("Port could not be cast to integer value as " + py_str_repr(port));
    // Leading zeros go before the length test: "0443" becomes "443", and "000" becomes "0". At
    // most five digits then reach stoi, which cannot overflow.
    size_t start = port.find_first_not_of('0');
    std::string_view significant =
        start == std::string::npos ? std::string_view("0") : std::string_view(port).substr(start);
    if (significant.size() > 5 || std::stoi(std::string(significant)) > 65535) {
      throw ValueError("Port out of range 0-65535");
    }
    out.port = std::stoi(std::string(significant));
  }
  return out;
}

std::string idna_to_ascii_host(std::string_view host) {
  // libidn and the resolver read C strings: a NUL would end the name early and name another
  // host. No host name holds any other control byte either.
  for (unsigned char c : host) {
    if (c < 0x20) throw ValueError("host contains a control character");
  }
  if (is_ascii_text(host)) {
    // Only the last label may be empty, for a trailing dot: "example.com." passes, "a..b" throws.
    std::vector<std::string> labels = split(host, ".");
    for (size_t i = 0; i + 1 < labels.size(); ++i) {
      if (labels[i].empty() || labels[i].size() > 63) throw ValueError("label empty or too long");
    }
    if (labels.back().size() > 63) throw ValueError("label too long");
    return std::string(host);
  }
  std::string unified = sanitize_utf8(host);
  for (const char* dot : DOT_FORMS) unified = replace_all(unified, dot, ".");
  std::vector<std::string> labels = split(unified, ".");
  // The empty label after a trailing dot is set aside, since label_to_ascii refuses empty labels,
  // and the dot is put back at the end.
  bool trailing_dot = labels.size() > 1 && labels.back().empty();
  if (trailing_dot) labels.pop_back();
  std::vector<std::string> converted;
  for (const std::string& label : labels) converted.push_back(label_to_ascii(label));
  std::string result = join(converted, ".");
  if (trailing_dot) result += ".";
  return result;
}

// A colon marks an IPv6 literal, which needs brackets, and its zone separator is escaped:
// "fe80::1%eth0" becomes "[fe80::1%25eth0]".
std::string host_for_url(std::string_view ascii_host) {
  if (ascii_host.find(':') == std::string_view::npos) return std::string(ascii_host);
  Partition parts = partition(ascii_host, "%");
  std::string out = "[" + parts.before;
  if (!parts.sep.empty()) out += "%25" + parts.after;
  return out + "]";
}

std::string join_url(std::string_view base, std::string_view reference) {
  if (base.empty()) return std::string(reference);
  if (reference.empty()) return std::string(base);
  UrlParts b = split_url_strict(base);
  UrlParts r = split_url_strict(reference);
  if (r.scheme.empty()) r.scheme = b.scheme;
  // The scheme is inherited above first, so a reference without one is not mistaken for a foreign
  // scheme.
  if (r.scheme != b.scheme || !uses_relative(r.scheme)) return std::string(reference);
  const std::string b_params = uses_params(b.scheme) ? take_params(b.path) : "";
  std::string params = uses_params(r.scheme) ? take_params(r.path) : "";
  // Captures params by reference, so the base parameters assigned further down are used as well.
  auto with_params = [&](UrlParts u) {
    if (!params.empty()) u.path += ";" + params;
    return unsplit(u);
  };
  if (uses_netloc(r.scheme)) {
    if (!r.netloc.empty()) return with_params(r);
    r.netloc = b.netloc;
  }
  // A bare "?q=1" keeps the base path and parameters; a bare "#f" keeps the base query too. The
  // base fragment is not carried over.
  if (r.path.empty() && params.empty()) {
    r.path = b.path;
    params = b_params;
    if (r.query.empty()) r.query = b.query;
    return with_params(r);
  }
  std::vector<std::string> base_parts = split(b.path, "/");
  // Drops the last base segment, the file name; after a final slash that segment is already empty
  // and is filtered out below. "/a/b/c" with "../d" runs through "", a, b, "..", d and ends as
  // "/a/d".
  if (!base_parts.back().empty()) base_parts.pop_back();
  std::vector<std::string> segments;
  if (r.path.starts_with('/')) {
    segments = split(r.path, "/");
  } else {
    std::vector<std::string> rel = split(r.path, "/");
    std::vector<std::string> all = base_parts;
    all.insert(all.end(), rel.begin(), rel.end());
    segments.push_back(all.front());
    for (size_t i = 1; i + 1 < all.size(); ++i) {
      if (!all[i].empty()) segments.push_back(all[i]);
    }
    if (all.size() > 1) segments.push_back(all.back());
  }
  std::vector<std::string> resolved;
  for (const std::string& segment : segments) {
    if (segment == "..") {
      // Surplus ".." segments are ignored at the root. Popping can remove the leading empty
      // element as well; unsplit then restores the slash when there is an authority.
      if (!resolved.empty()) resolved.pop_back();
    } else if (segment != ".") {
      resolved.push_back(segment);
    }
  }
  // A final dot segment names a directory, so the path ends in a slash: "." against "/a/b/c" gives
  // "/a/b/".
  if (segments.back() == "." || segments.back() == "..") resolved.push_back("");
  r.path = join(resolved, "/");
  if (r.path.empty()) r.path = "/";
  return with_params(r);
}

// "%" passes through, so existing escapes are not doubled: "a b%20" becomes "a%20b%20". Controls,
// space, DEL and non-ASCII bytes are encoded one byte at a time.
std::string percent_encode_unsafe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c > 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
    } else {
      append_percent_encoded(out, c);
    }
  }
  return out;
}

std::string redact_url_credentials(std::string_view url) {
  size_t marker = url.find("//");
  if (marker == std::string_view::npos) return std::string(url);
  size_t start = marker + 2;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  std::string_view authority = url.substr(start, end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) + std::string(authority.substr(at + 1)) +
         std::string(url.substr(end));
}

}  // namespace kestrane
