// Answers of list_printers for the Printers page tests.

export function station(id, name, over = {}) {
  return { id, name, kind: "", paper: 80, copies: 1, printer: null, last: null, last_ok: true, ...over };
}

// Two printers, the receipt printer chosen, two stations of which the first prints here.
export function answer(over = {}) {
  return {
    printers: ["Kitchen", "Receipt"],
    chosen: "Receipt",
    raw: [],
    windows: true,
    signed_in: true,
    stations: [station(7, "Grill", { printer: "Kitchen" }), station(9, "Bar")],
    stations_error: null,
    ...over,
  };
}
