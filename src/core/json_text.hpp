#pragma once

// Strict JSON text reading and exact JSON text writing for the files the store keeps: the
// pull reader, the record reader built on it, and the writer.

#include "core/json_reader.hpp"
#include "core/json_records.hpp"
#include "core/json_writer.hpp"
#include "core/utf8.hpp"
