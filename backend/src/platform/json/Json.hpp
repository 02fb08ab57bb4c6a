#pragma once
// The JSON layer in one include: generic values, the reader and the writer.
#include "platform/json/Reader.hpp"
#include "platform/json/Value.hpp"
#include "platform/json/Writer.hpp"
