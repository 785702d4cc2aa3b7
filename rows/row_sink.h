// Where an image's rows go, whatever stores them.
#pragma once

/// A value a sink wants for each row, made from the row and the one above
/// it once both are final; computed ahead, off the sink's thread.
class RowChoice {
 public:
  virtual ~RowChoice() = default;
  /// The value for `row` below `above` (neither is the first row).
  virtual int choose(const unsigned char* row, const unsigned char* above) const = 0;
};

/// Writes an image's rows: start(), each row of each pass in turn (with its
/// choice where the sink asks for one), finish(). Every step returns 0 on
/// success, 1 on failure.
class RowSink {
 public:
  virtual ~RowSink() = default;

  /// Writes what comes before the rows.
  virtual int start() = 0;
  /// After start(): times every row is to be given, 1, or more when each
  /// pass goes over all the rows (which must then all be final first).
  virtual int passes() const = 0;
  /// After start(): the choice wanted with each row but the first, or null.
  /// Only a sink of one pass asks for one.
  virtual const RowChoice* choiceAhead() const = 0;

  virtual int writeRow(const unsigned char* row) = 0;
  /// The next row with its choice (choiceAhead()'s value for it).
  virtual int writeRow(const unsigned char* row, int choice) = 0;
  /// Writes what comes after the rows.
  virtual int finish() = 0;
};
