// Hands a text the service sent to the browser as a file to save. The
// export needs the caller's credentials (a bearer token cannot ride on a
// plain link), so it is fetched first and saved from memory.
export function saveText(text: string, filename: string, type: string): void {
  const url = URL.createObjectURL(new Blob([text], { type }));
  const link = document.createElement("a");
  link.href = url;
  link.download = filename;
  document.body.appendChild(link);
  link.click();
  link.remove();
  // The download has its own copy once it started; give it a moment.
  window.setTimeout(() => URL.revokeObjectURL(url), 10_000);
}
