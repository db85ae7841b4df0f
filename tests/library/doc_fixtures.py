"""Documents as real producers write them, and independent readers of what
we save. Run with /usr/bin/python3 (Debian's python3-docx, python3-openpyxl,
python3-html5lib).

  html-tree FILE            the page as an HTML5 parser sees it, as JSON:
                            {"tags": [element names in tree order],
                             "texts": [non-blank text nodes, stripped]}
  docx OUT TEXT...          a Word file with one paragraph per TEXT
  xlsx OUT TEXT...          a workbook whose first column holds the TEXTs
  media-docx OUT MIB TEXT   a Word file with one paragraph and a video of
                            MIB mebibytes of zeros (compresses to little)
  padded-docx OUT MIB N text|blank
                            a Word file with N headers of MIB mebibytes of
                            blank markup, each with a paragraph of text or none
"""
import json
import sys
import zipfile


def html_tree(path):
    import html5lib

    with open(path, "rb") as f:
        doc = html5lib.parse(f.read(), treebuilder="etree", namespaceHTMLElements=False, default_encoding="utf-8")
    tags, texts = [], []

    def add(text):
        if text and text.strip():
            texts.append(text.strip())

    def walk(el):
        if isinstance(el.tag, str):
            tags.append(el.tag)
        add(el.text)
        for child in el:
            walk(child)
            add(child.tail)

    walk(doc)
    print(json.dumps({"tags": tags, "texts": texts}, ensure_ascii=False))


def docx(out, texts):
    import docx as python_docx

    d = python_docx.Document()
    for t in texts:
        d.add_paragraph(t)
    d.save(out)


def xlsx(out, texts):
    import openpyxl

    wb = openpyxl.Workbook()
    ws = wb.active
    for i, t in enumerate(texts, start=1):
        ws.cell(row=i, column=1, value=t)
        ws.cell(row=i, column=2, value=i)
    wb.save(out)


def copy_with(src, out, extra):
    """The archive `src` with entries replaced or added by `extra`
    (name -> callable writing into an open entry)."""
    with zipfile.ZipFile(src) as zin, zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as zout:
        for item in zin.infolist():
            if item.filename in extra:
                continue
            zout.writestr(item, zin.read(item.filename))
        for name, write in extra.items():
            info = zipfile.ZipInfo(name)
            info.compress_type = zipfile.ZIP_DEFLATED
            with zout.open(info, "w", force_zip64=True) as f:
                write(f)


def zeros(mib):
    def write(f):
        block = bytes(1 << 20)
        for _ in range(mib):
            f.write(block)

    return write


def media_docx(out, mib, text):
    docx(out + ".base", [text])
    copy_with(out + ".base", out, {"word/media/video1.mp4": zeros(mib)})


def padded_docx(out, mib, n, text):
    docx(out + ".base", ["Body text"])
    ns = 'xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"'

    def header(i):
        def write(f):
            f.write(f"<w:hdr {ns}>".encode())
            if text:
                f.write(f"<w:p><w:r><w:t>Header number {i}</w:t></w:r></w:p>".encode())
            pad = b"<w:p/>" + b" " * ((1 << 20) - 6)
            for _ in range(mib):
                f.write(pad)
            f.write(b"</w:hdr>")

        return write

    copy_with(out + ".base", out, {f"word/header{i}.xml": header(i) for i in range(1, n + 1)})


def main():
    cmd, args = sys.argv[1], sys.argv[2:]
    if cmd == "html-tree":
        html_tree(args[0])
    elif cmd == "docx":
        docx(args[0], args[1:])
    elif cmd == "xlsx":
        xlsx(args[0], args[1:])
    elif cmd == "media-docx":
        media_docx(args[0], int(args[1]), args[2])
    elif cmd == "padded-docx":
        padded_docx(args[0], int(args[1]), int(args[2]), args[3] == "text")
    else:
        sys.exit(f"unknown command {cmd}")


if __name__ == "__main__":
    main()
