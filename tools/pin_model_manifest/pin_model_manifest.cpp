// pin_model_manifest --manifest FILE --payload ID --repository OWNER/NAME --file NAME.gguf
//                    --revision REV [--endpoint https://huggingface.co] [--ca-file FILE]
//                    [--download-base https://huggingface.co]
// Asks the model hub's metadata API (HTTPS only) for the commit behind REV and the file's
// size and SHA-256, and writes them into the manifest's payload ID as a commit-pinned
// single-GGUF download. The manifest is replaced atomically.
#include <curl/curl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "backend/common/json.h"
#include "tools/pin_model_manifest/manifest_pin.h"

namespace {

using kestrane::Json;

// Called by libcurl for each piece of the answer. Returning 0 for a non-empty piece differs from
// the size offered, so libcurl aborts the transfer and fetch throws. The limit is 16 MiB in total,
// and a body of exactly that size still passes.
size_t collect(char* data, size_t size, size_t count, void* out) {
  auto* body = static_cast<std::string*>(out);
  if (body->size() + size * count > (16u << 20)) return 0;  // a metadata answer is small
  body->append(data, size * count);
  return size * count;
}

// Does one blocking GET and returns the whole body, or throws. Both the first request and any
// redirect are limited to HTTPS, so a redirect to plain HTTP fails instead of being followed. An
// empty caFile leaves libcurl's default certificate store in use.
std::string fetch(const std::string& url, const std::string& caFile) {
  CURL* curl = curl_easy_init();
  if (!curl) throw std::runtime_error("libcurl could not start");
  std::string body;
  char error[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 120L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "kestrane-pin-model-manifest");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  if (!caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
  const CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  // The error buffer is a local array, so it can still be read after the handle is gone. It stays
  // empty when libcurl has no detail to give, and the generic text for the code is used then.
  if (code != CURLE_OK) {
    throw std::runtime_error("request failed: " +
                             std::string(*error ? error : curl_easy_strerror(code)));
  }
  // libcurl reports success for any completed exchange, including a 404, so the status needs its
  // own test. After redirects it is the status of the last answer.
  if (status != 200) throw std::runtime_error("the hub answered HTTP " + std::to_string(status));
  return body;
}

// Replaces the file by renaming a finished copy over it, so a reader sees either the old content
// or the new. The copy's name extends the target's own path, which keeps both in one directory as
// the rename needs, and the process ID keeps two runs from sharing a copy.
void writeAtomically(const std::filesystem::path& file, const std::string& bytes) {
  const std::filesystem::path temporary = file.string() + ".pin-" + std::to_string(::getpid());
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << bytes;
    // Flushing pushes buffered bytes out now, so that a full disk shows up in the stream state
    // tested next. The inner scope then closes the file before the rename.
    out.flush();
    if (!out) throw std::runtime_error("could not write " + temporary.string());
  }
  std::filesystem::rename(temporary, file);
}

int usage() {
  std::fprintf(stderr,
               "usage: pin_model_manifest --manifest FILE --payload ID --repository OWNER/NAME "
               "--file NAME.gguf --revision REV [--endpoint URL] [--ca-file FILE] "
               "[--download-base URL]\n");
  return 2;
}

}  // namespace

// Exits with 0 on success, 1 on a failure while pinning and 2 on wrong usage. The manifest on disk
// is written only after the download, the parsing and the rewrite have all succeeded, so an error
// in any of those leaves it untouched.
int main(int argc, char** argv) {
  std::map<std::string, std::string> options = {{"--endpoint", "https://huggingface.co"},
                                                {"--download-base", "https://huggingface.co"}};
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    // Options come strictly in name and value pairs, so a trailing name without a value ends in
    // the usage text. A repeated option keeps its last value.
    if (i + 1 >= argc || name.rfind("--", 0) != 0) return usage();
    options[name] = argv[++i];
  }
  for (const char* required : {"--manifest", "--payload", "--repository", "--file", "--revision"}) {
    // Indexing the map creates an empty entry for an option that was not given, so a missing
    // option and an empty value are refused alike.
    if (options[required].empty()) return usage();
  }
  try {
    const std::string manifestPath = options["--manifest"];
    std::ifstream in(manifestPath, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    // A failed open leaves the input stream in a failed state, which is noticed here, before any
    // network request.
    if (!in) throw std::runtime_error("could not read " + manifestPath);
    kestrane::JsonParse parsed = kestrane::json_loads(text.str());
    if (!parsed.ok) throw std::runtime_error(manifestPath + " is not JSON: " + parsed.error);

    curl_global_init(CURL_GLOBAL_DEFAULT);
    const std::string body =
        fetch(options["--endpoint"] +
                  kestrane::metadataPath(options["--repository"], options["--revision"]),
              options["--ca-file"]);
    const kestrane::PinnedFile pinned = kestrane::readPinnedFile(body, options["--file"]);
    kestrane::PinRequest request{options["--payload"], options["--repository"], options["--file"],
                                 options["--download-base"]};
    kestrane::pinPayload(parsed.value, request, pinned);
    kestrane::JsonDumpOptions dump;
    dump.indent = 2;
    dump.ensure_ascii = false;
    writeAtomically(manifestPath, kestrane::json_dumps(parsed.value, dump) + "\n");
    std::printf("pinned %s to %s@%s: %lld bytes, sha256 %s\n", request.payloadID.c_str(),
                request.repository.c_str(), pinned.commit.c_str(), pinned.sizeBytes,
                pinned.sha256.c_str());
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "pin_model_manifest: %s\n", error.what());
    return 1;
  }
}
