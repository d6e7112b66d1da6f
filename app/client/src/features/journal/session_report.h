#pragma once

#include <QDateTime>
#include <QImage>
#include <QJsonObject>
#include <QList>
#include <QLocale>
#include <QString>
#include <QTimeZone>

namespace qv {

// A picture of the recording for the report, taken at a marker of the timeline.
struct ReportPicture {
  QString caption;
  qint64 ms = 0;  // on the journal's clock
  QImage image;
};

// The report of one session for a support ticket, in Persian and right to left: host and
// session facts, times and duration, the timeline, the files with their SHA-256, the chat,
// the recording's name and a few pictures. Written as a PDF (Qt's own writer) and as one HTML
// file with its pictures inside.
class SessionReport {
 public:
  // Reads the journal; a cut last line is left out like any reader does.
  static SessionReport fromJournal(const QString& journalPath);

  // Pictures a report holds at most: the first whole picture and those of the first file and
  // control events. Each is up to kPictureSide square (1.6 MB of pixels while the report is
  // built, some hundred KB of PNG in the HTML file); sessions have a handful of such events.
  static constexpr int kMaxPictures = 50;
  static constexpr int kPictureSide = 640;

  QList<QJsonObject> events;
  QString journalPath;
  QString recordingName;
  QList<ReportPicture> pictures;
  // Events that wanted a picture beyond kMaxPictures; the report says so.
  int picturesLeftOut = 0;
  // What the journal's reader left out: a file longer than it reads, lines that are not the
  // journal's own.
  bool journalTruncated = false;
  qsizetype journalLinesSkipped = 0;

  // Events shown as timeline markers that deserve a picture: files and control changes.
  static bool wantsPicture(const QJsonObject& event);
  // One event in words, for the timeline and the player's markers. What is not Persian prose
  // (codes, names, messages, the recording's file) sits in its own direction isolate.
  static QString describe(const QJsonObject& event);

  // An instant as the operator reads it: in `zone`, by the Solar Hijri calendar for Persian
  // (in its digits, "1403/09/28 13:30:00"), by the Gregorian one for any other language
  // ("2024-12-18 13:30:00"). Empty for an invalid instant.
  static QString dateTimeText(const QDateTime& instant, const QLocale& locale = QLocale(),
                              const QTimeZone& zone = QTimeZone::systemTimeZone());
  // The clock time alone, in `zone` ("13:30:00").
  static QString timeText(const QDateTime& instant, const QLocale& locale = QLocale(),
                          const QTimeZone& zone = QTimeZone::systemTimeZone());
  // A length of time as h:mm:ss ("0:05:12", "27:00:01").
  static QString durationText(qint64 ms);

  // `inlineImages`: pictures as data: URIs (the HTML file); else as "picture:N" resources.
  QString html(bool inlineImages) const;
  bool writePdf(const QString& path, QString* error) const;
  bool writeHtml(const QString& path, QString* error) const;
  // The PDF as `pdfPath` and the HTML beside it, named alike with ".html".
  bool writePdfAndHtml(const QString& pdfPath, QString* error) const;
};

}  // namespace qv
