/*
 * Defines the id type and makes std::string known to QMetaType.
 */
#pragma once

#include <QMetaType>
#include <string>

namespace lpcserver {
using CID = std::string;
}

Q_DECLARE_METATYPE(std::string)
