/*
 * Helpers that HTTP handlers use to turn a request's query string or URL-encoded form body into
 * field maps, check required fields, and read or write compact JSON replies. When a field check
 * fails, requireFields fills the response with a 400 plain-text reason and also stores that reason
 * in the per-thread note from requestNote, so later code on the same thread can read why the
 * request was refused. The other helpers escape text for HTML, test whether a peer address is
 * loopback, parse bounded decimal integers, decode base64 through OpenSSL, and hide password
 * values in a request target.
 */
#include "DevHttpSupport.h"

#include <memory>

#include <arpa/inet.h>
#include <httplib.h>
#include <json/reader.h>
#include <json/writer.h>
#include <openssl/evp.h>

#include "DevLog.h"

namespace devserver {

// The note is thread_local, so each handling thread has its own copy. It keeps its value across
// requests on that thread until it is reassigned.
std::string& requestNote() {
  thread_local std::string note;
  return note;
}

// Everything after the first '?' is parsed. A target with no '?' yields an empty map.
DevFields queryOf(const httplib::Request& request) {
  const size_t mark = request.target.find('?');
  return mark == std::string::npos ? DevFields() : parseFields(request.target.substr(mark + 1));
}

DevFields formOf(const httplib::Request& request) {
  const std::string type = request.get_header_value("Content-Type");
  // An rfind at position 0 acts as a prefix test, so a type with parameters such as ";
  // charset=utf-8" still matches. Any other content type yields no fields.
  if (type.rfind("application/x-www-form-urlencoded", 0) != 0) {
    return {};
  }
  return parseFields(request.body);
}

std::optional<std::string> field(const DevFields& fields, const std::string& key) {
  auto it = fields.find(key);
  if (it == fields.end()) {
    return std::nullopt;
  }
  return it->second;
}

std::string fieldOr(const DevFields& fields, const std::string& key) {
  return field(fields, key).value_or(std::string());
}

Json::Value toJson(const DevFields& fields) {
  Json::Value out(Json::objectValue);
  for (const auto& [key, value] : fields) {
    out[key] = value;
  }
  return out;
}

bool requireFields(const DevFields& fields,
                   std::initializer_list<DevFieldRule> rules,
                   const char* where,
                   httplib::Response& response) {
  for (const DevFieldRule& rule : rules) {
    const std::optional<std::string> value = field(fields, rule.name);
    int64_t number = 0;
    // A missing field always fails. kPresent accepts an empty value, kNotEmpty rejects it, and
    // kNumber needs parseInt to succeed.
    const bool ok = value && (rule.kind == DevFieldRule::kPresent ||
                              (rule.kind == DevFieldRule::kNotEmpty && !value->empty()) ||
                              (rule.kind == DevFieldRule::kNumber && parseInt(*value, number)));
    if (!ok) {
      // For example, a missing "id" with where set to "query" gives: missing query field "id".
      const std::string problem = std::string(value ? "malformed" : "missing") + " " + where +
                                  " field \"" + rule.name + "\"" +
                                  (rule.kind == DevFieldRule::kNumber ? " (a decimal number)" : "");
      response.status = 400;
      response.set_content(problem + "\n", "text/plain; charset=utf-8");
      requestNote() = problem;
      return false;
    }
  }
  return true;
}

std::string writeJson(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  // With empty indentation the writer emits the whole value on a single line.
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value);
}

bool readJson(const std::string& text, Json::Value& out, std::string& error) {
  // An empty body is treated as an empty object, so clients may omit the body entirely.
  if (text.empty()) {
    out = Json::Value(Json::objectValue);
    return true;
  }
  Json::CharReaderBuilder builder;
  // This caps nesting depth at 100, which leads to the exception caught below.
  builder["stackLimit"] = 100;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  try {
    if (!reader->parse(text.data(), text.data() + text.size(), &out, &error)) {
      error = "the body is not JSON: " + oneLine(error);
      return false;
    }
  } catch (const Json::Exception& exception) {
    // The reader throws instead of failing when the nesting passes its stack limit.
    error = std::string("the body is not JSON: ") + exception.what();
    return false;
  }
  // Arrays and scalars parse without error but are rejected here.
  if (!out.isObject()) {
    error = "the body must be a JSON object";
    return false;
  }
  return true;
}

void answerJson(httplib::Response& response, const Json::Value& value, int status) {
  response.status = status;
  response.set_content(writeJson(value), "application/json; charset=utf-8");
}

void controlError(httplib::Response& response, int status, const std::string& message) {
  Json::Value body(Json::objectValue);
  body["error"] = message;
  answerJson(response, body, status);
}

std::string htmlEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

bool isLoopback(const std::string& address) {
  in_addr v4{};
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) {
      return true;
    }
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

bool parseInt(const std::string& text, int64_t& out) {
  // digits is the index where the digit run starts: 1 after a leading minus, otherwise 0.
  const size_t digits = !text.empty() && text[0] == '-' ? 1 : 0;
  // This rejects an empty string, a lone "-", more than 19 digits, and any non-digit; for example,
  // "12a" fails.
  if (text.size() <= digits || text.size() > 19 + digits ||
      text.find_first_not_of("0123456789", digits) != std::string::npos) {
    return false;
  }
  char* end = nullptr;
  out = std::strtoll(text.c_str(), &end, 10);
  return *end == '\0';
}

bool decodeBase64(const std::string& text, std::string& out) {
  EVP_ENCODE_CTX* context = EVP_ENCODE_CTX_new();
  if (context == nullptr) {
    return false;
  }
  EVP_DecodeInit(context);
  // Every 4 input characters decode to at most 3 bytes, plus 3 spare; for example, 8 characters
  // reserve 9 bytes.
  out.assign(text.size() / 4 * 3 + 3, '\0');
  int written = 0;
  int last = 0;
  const bool ok =
      EVP_DecodeUpdate(context, reinterpret_cast<unsigned char*>(out.data()), &written,
                       reinterpret_cast<const unsigned char*>(text.data()),
                       static_cast<int>(text.size())) >= 0 &&
      EVP_DecodeFinal(context, reinterpret_cast<unsigned char*>(out.data()) + written, &last) == 1;
  EVP_ENCODE_CTX_free(context);
  // On failure out is left empty; on success it is trimmed to the bytes actually decoded.
  out.resize(ok ? static_cast<size_t>(written + last) : 0);
  return ok;
}

std::string maskPasswords(const std::string& target) {
  std::string out = target;
  size_t at = 0;
  while ((at = out.find("password=", at)) != std::string::npos) {
    // A match counts only where it begins a parameter, so "oldpassword=x" is left unchanged.
    const bool starts = at == 0 || out[at - 1] == '?' || out[at - 1] == '&';
    // The position moves past the 9 characters of "password=" before any replacement, so the next
    // search always advances.
    at += 9;
    if (!starts) {
      continue;
    }
    const size_t end = out.find('&', at);
    // For example, "/login?user=a&password=secret&x=1" becomes "/login?user=a&password=***&x=1".
    out.replace(at, (end == std::string::npos ? out.size() : end) - at, "***");
  }
  return out;
}

}  // namespace devserver
