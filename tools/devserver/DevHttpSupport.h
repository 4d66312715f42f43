// Helpers shared by the web server's service paths and its control interface: query and
// form fields, JSON in and out, and the note each request leaves for its log line.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>

#include <json/value.h>

#include "DevForm.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace devserver {

// The note a handler leaves for the request's log line (the logger runs on the same
// thread right after the handler).
std::string& requestNote();

DevFields queryOf(const httplib::Request& request);
// The fields of a URL-encoded form body; none for another content type.
DevFields formOf(const httplib::Request& request);
std::optional<std::string> field(const DevFields& fields, const std::string& key);
std::string fieldOr(const DevFields& fields, const std::string& key);
Json::Value toJson(const DevFields& fields);

// What a field the client must send has to look like.
struct DevFieldRule {
  enum Kind { kPresent, kNotEmpty, kNumber };
  const char* name;
  Kind kind;
};
// Checks |fields| against |rules|; on the first miss answers 400 naming the field (as the
// service refuses a malformed request) and returns false.
bool requireFields(const DevFields& fields,
                   std::initializer_list<DevFieldRule> rules,
                   const char* where,
                   httplib::Response& response);

std::string writeJson(const Json::Value& value);
// A JSON object from |text| (empty text: an empty object). False with |error| set for
// anything else, nesting too deep included.
bool readJson(const std::string& text, Json::Value& out, std::string& error);
void answerJson(httplib::Response& response, const Json::Value& value, int status = 200);
void controlError(httplib::Response& response, int status, const std::string& message);

std::string htmlEscape(const std::string& text);
bool isLoopback(const std::string& address);
// A decimal number of up to 19 digits with an optional leading "-", nothing else.
bool parseInt(const std::string& text, int64_t& out);
bool decodeBase64(const std::string& text, std::string& out);
// |target| with the values of "password" fields shown as "***".
std::string maskPasswords(const std::string& target);

}  // namespace devserver
