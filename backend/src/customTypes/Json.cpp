#include "customTypes/Json.hpp"

#include <array>

#include "platform/json/Reader.hpp"
#include "platform/json/Writer.hpp"

namespace customTypes {
namespace {

using platform::json::AppendInteger;
using platform::json::AppendString;

void AppendLogStruct(std::string& out, const LogStruct& m) {
  out += "{\"id\":";
  AppendInteger(out, m.Id);
  out += ",\"date\":";
  AppendString(out, m.Date);
  out += ",\"type\":";
  AppendInteger(out, m.Type);
  out += ",\"text\":";
  AppendString(out, m.Text);
  out += '}';
}

}  // namespace

platform::Error Read(std::string_view text, IncomeMessage& into) {
  const std::array<platform::json::TextField, 3> fields{{
      {"method", &into.Method},
      {"controller", &into.Controller},
      {"data", &into.Data},
  }};
  return platform::json::ReadRecord(text, fields);
}

std::string Write(const LogStruct& m) {
  std::string out;
  AppendLogStruct(out, m);
  return out;
}

std::string Write(const LogMessage& m) {
  // Room for the whole reply unless many characters need escaping, so that it is allocated once
  // rather than grown through copies, each holding the old and the new block at once.
  std::size_t size = 32 + m.Controller.size();
  if (m.Data)
    for (const LogStruct& entry : *m.Data) size += 64 + entry.Date.size() + entry.Text.size();
  std::string out;
  out.reserve(size);
  out += "{\"controller\":";
  AppendString(out, m.Controller);
  out += ",\"data\":";
  if (!m.Data) {
    out += "null";
  } else {
    out += '[';
    for (std::size_t i = 0; i < m.Data->size(); ++i) {
      if (i) out += ',';
      AppendLogStruct(out, (*m.Data)[i]);
    }
    out += ']';
  }
  out += '}';
  return out;
}

std::string Write(const ErrorMessage& m) {
  std::string out = "{\"status\":{\"Code\":";
  AppendInteger(out, m.Status.Code);
  out += ",\"info\":";
  AppendString(out, m.Status.Info);
  out += "},\"error\":{\"code\":";
  AppendInteger(out, m.Error.Code);
  out += ",\"message\":";
  AppendString(out, m.Error.Message);
  out += ",\"from\":";
  AppendString(out, m.Error.From);
  out += "}}";
  return out;
}

}  // namespace customTypes
