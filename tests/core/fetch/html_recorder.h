#pragma once

// Records tokenizer callbacks as one line of text: "<tag a=v b>", "</tag>", text runs
// (adjacent runs merged, since a run may arrive in pieces) in square brackets.

#include <string>
#include <string_view>

#include "backend/core/html_tokenizer.h"

namespace kestrane::testing {

class HtmlRecorder : public HtmlHandler {
 public:
  void handle_starttag(const std::string& tag, const HtmlAttributes& attrs) override {
    flush();
    out_ += "<" + tag;
    for (const auto& attr : attrs) {
      out_ += " " + attr.name;
      if (attr.value) out_ += "=" + *attr.value;
    }
    out_ += ">";
  }
  void handle_endtag(const std::string& tag) override {
    flush();
    out_ += "</" + tag + ">";
  }
  void handle_data(const std::string& data) override { data_ += data; }

  std::string events() {
    flush();
    return out_;
  }

 private:
  void flush() {
    if (!data_.empty()) out_ += "[" + data_ + "]";
    data_.clear();
  }
  std::string out_;
  std::string data_;
};

inline std::string tokenize_events(std::string_view html, size_t* stopped = nullptr) {
  HtmlRecorder recorder;
  const size_t at = tokenize_html(html, recorder);
  if (stopped) *stopped = at;
  return recorder.events();
}

}  // namespace kestrane::testing
