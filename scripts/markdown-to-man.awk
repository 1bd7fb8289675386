# Turns one of the project's Markdown documents into a manual page, so that
# the page and the document never differ (the build makes vbox_job.xml(5)
# from docs/job-file.md with it). It knows the Markdown those documents use:
# "#" and "##" headings, paragraphs, "- " lists, tables, indented code,
# `code`, **bold** and [links](target).
#
#   awk -v name=vbox_job.xml -v section=5 -v version=7.5.26099 \
#       -v summary="..." -f markdown-to-man.awk docs/job-file.md
#
# A table becomes a list of tagged paragraphs: each row's first cell is the
# tag; the cells between it and the last are given with their column's name
# ("kind: number; default: 0"), the last cell is the paragraph.

# Text as roff takes it: backslashes doubled, a dot or quote that would begin
# a line made harmless, inline markup turned into fonts.
function inline(s,    out, i, n, c, code, bold) {
  gsub(/\\/, "\\e", s)
  gsub(/-/, "\\-", s)
  # [text](target): the text alone, or "text (target)" for a web address.
  while (match(s, /\[[^]]*\]\([^)]*\)/)) {
    link = substr(s, RSTART + 1, RLENGTH - 2)
    split(link, parts, /\]\(/)
    shown = parts[1]
    if (parts[2] ~ /^https?:/) shown = shown " (" parts[2] ")"
    s = substr(s, 1, RSTART - 1) shown substr(s, RSTART + RLENGTH)
  }
  out = ""
  code = 0
  bold = 0
  n = length(s)
  for (i = 1; i <= n; i++) {
    c = substr(s, i, 1)
    if (c == "`") {
      code = !code
      out = out (code ? "\\fB" : "\\fR")
    } else if (!code && substr(s, i, 2) == "**") {
      bold = !bold
      out = out (bold ? "\\fB" : "\\fR")
      i++
    } else {
      out = out c
    }
  }
  return out
}

function line_out(s) {
  if (s ~ /^[.']/) s = "\\&" s
  print s
}

function end_paragraph() {
  blank_in_code = 0
  if (in_code) {
    print ".fi"
    print ".RE"
    in_code = 0
  }
  in_list = 0
}

# The cells of a table row, without the outer bars; a bar inside `code`
# belongs to the cell.
function split_row(row, cells,    n, i, c, code, cell) {
  sub(/^ *\|/, "", row)
  sub(/\| *$/, "", row)
  n = 0
  cell = ""
  code = 0
  for (i = 1; i <= length(row); i++) {
    c = substr(row, i, 1)
    if (c == "`") code = !code
    if (c == "|" && !code) {
      cells[++n] = cell
      cell = ""
    } else {
      cell = cell c
    }
  }
  cells[++n] = cell
  for (i = 1; i <= n; i++) {
    sub(/^ +/, "", cells[i])
    sub(/ +$/, "", cells[i])
  }
  return n
}

BEGIN {
  in_code = 0
  in_list = 0
  table_columns = 0
  printf ".\\\" Made from the project's Markdown by scripts/markdown-to-man.awk: edit that.\n"
  printf ".TH %s %s \"\" \"vmtender %s\" \"ZORVA volunteer computing\"\n", toupper(name), section, version
  print ".SH NAME"
  print name " \\- " summary
  # The text before the first "##" heading.
  print ".SH DESCRIPTION"
}

# The document's title: the page has its own.
NR == 1 && /^# / { next }

/^## / {
  end_paragraph()
  table_columns = 0
  print ".SH " toupper(inline(substr($0, 4)))
  next
}

/^### / {
  end_paragraph()
  table_columns = 0
  print ".SS " inline(substr($0, 5))
  next
}

/^    / {
  if (!in_code) {
    print ".PP"
    print ".RS"
    print ".nf"
    in_code = 1
  }
  if (blank_in_code) print ".sp"
  blank_in_code = 0
  line = substr($0, 5)
  gsub(/\\/, "\\e", line)
  line_out(line)
  next
}

/^ *\|/ {
  end_paragraph()
  n = split_row($0, cells)
  if (table_columns == 0) {
    # The header row names the columns; the rule under it is skipped.
    table_columns = n
    for (i = 1; i <= n; i++) header[i] = cells[i]
    next
  }
  if (cells[1] ~ /^-+$/) next
  print ".TP"
  line_out(inline(cells[1]))
  details = ""
  for (i = 2; i < n; i++) details = details (details == "" ? "" : "; ") header[i] ": " cells[i]
  if (details != "") line_out("(" inline(details) ")")
  if (n > 1) line_out(inline(cells[n]))
  next
}

/^- / {
  if (in_code) end_paragraph()
  table_columns = 0
  print ".IP \\(bu 2"
  in_list = 1
  line_out(inline(substr($0, 3)))
  next
}

/^$/ {
  if (in_code) {
    # A blank line inside indented code may continue it.
    blank_in_code = 1
    next
  }
  end_paragraph()
  table_columns = 0
  paragraph_open = 0
  next
}

{
  end_paragraph_if_code()
  table_columns = 0
  if (!paragraph_open && !in_list_text()) print ".PP"
  paragraph_open = 1
  line_out(inline($0))
}

function end_paragraph_if_code() {
  if (in_code) end_paragraph()
}

function in_list_text() {
  # A line under a "- " item continues it.
  return in_list && $0 ~ /^  /
}
