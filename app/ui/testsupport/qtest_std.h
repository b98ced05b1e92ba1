// Lets QTest data tables and QCOMPARE use std::string (and print it on failure).
#pragma once

#include <string>

#include <QMetaType>
#include <QTest>

Q_DECLARE_METATYPE(std::string)

namespace QTest {
template <>
inline char* toString(const std::string& s) {
  return qstrdup(s.c_str());
}
}  // namespace QTest
