// SPDX-License-Identifier: GPL-3.0-or-later
// The window's simulated chips are tarvisp-cli's: each kept in its state file, written after
// every operation, so that what the window did is there for the next program.
#include <QDir>
#include <QFile>

#include "sim/chip_state.h"
#include "sim/ports.h"
#include "tests/app/app_fixture.h"

namespace {

TEST_F(AppTest, WhatTheWindowDoesToASimulatedChipIsInItsStateAtOnce) {
  const QString folder = qEnvironmentVariable("XDG_STATE_HOME") + QStringLiteral("/tarvisp");
  QDir(folder).removeRecursively();
  tarvisp::sim::KeepSimulatedChips();
  tarvisp::Com32::Ports().devices = {"sim", "sim", "sim", "sim"};  // tarvisp --simulator
  WriteConfig(QStringLiteral("[Tarvisp]\ncomport=1\n"));
  TestDlg& d = Open();
  ASSERT_TRUE(d.m_session.IsOpen());
  d.RunCommand(&CTarvispDlg::OnStatusByte00);
  EXPECT_EQ(d.statuses, QStringList{QStringLiteral("Write Status Byte to 00H OK")})
      << d.statuses.join(QStringLiteral("|")).toStdString()
      << d.MessageTexts().join(QStringLiteral("|")).toStdString();

  // The port is still open: the state was written as the operation ended.
  QFile file(folder + QStringLiteral("/sim-1.state"));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QByteArray bytes = file.readAll();
  std::string why;
  bool otherVersion = false;
  const auto state = tarvisp::sim::DecodeState(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                static_cast<std::size_t>(bytes.size())),
      why, otherVersion);
  ASSERT_TRUE(state) << why;
  EXPECT_EQ(state->status, 0x00);
  EXPECT_EQ(state->vector, 0xFC);
  Close();
  tarvisp::sim::StopKeepingSimulatedChips();
}

// A chip another program has: the COM item's tooltip says who, and the window does not touch
// the chip's state.
TEST_F(AppTest, AChipAnotherProgramHasIsSaidInItsTooltip) {
  const QString folder = qEnvironmentVariable("XDG_STATE_HOME") + QStringLiteral("/tarvisp");
  QDir(folder).removeRecursively();
  std::string error;
  std::vector<std::string> warnings;
  const auto other = tarvisp::sim::KeptChip::Open(
      (folder + QStringLiteral("/sim-1.state")).toStdString(), error, warnings);
  ASSERT_TRUE(other) << error;
  tarvisp::sim::KeepSimulatedChips();
  tarvisp::Com32::Ports().devices = {"sim", "sim", "sim", "sim"};
  WriteConfig(QStringLiteral("[Tarvisp]\ncomport=1\n"));
  TestDlg& d = Open();
  EXPECT_FALSE(d.m_session.IsOpen());
  const std::string tip = d.m_comboPort.toolTip().toStdString();
  EXPECT_NE(tip.find("in use by another program: "), std::string::npos) << tip;
  EXPECT_NE(tip.find("has this simulated chip open"), std::string::npos) << tip;
  Close();
  tarvisp::sim::StopKeepingSimulatedChips();
  EXPECT_FALSE(QFile::exists(folder + QStringLiteral("/sim-1.state")));
}

}  // namespace
