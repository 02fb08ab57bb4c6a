#include "customTypes/Json.hpp"

#include <array>

#include "platform/json/Record.hpp"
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

LogMessageWriter::LogMessageWriter(std::string_view controller, std::size_t reserve) {
  out_.reserve(reserve);
  out_ += "{\"controller\":";
  AppendString(out_, controller);
  out_ += ",\"data\":";
}

void LogMessageWriter::Add(const LogStruct& entry) {
  out_ += any_ ? ',' : '[';
  any_ = true;
  AppendLogStruct(out_, entry);
}

std::string LogMessageWriter::Finish() && {
  out_ += any_ ? "]}" : "null}";
  return std::move(out_);
}

}  // namespace customTypes
