"""The committed data set: its sealed token, its arithmetic and its areas against published figures."""

import csv
import re

import pytest
from cryptography.fernet import Fernet

from support import KEY, TOKEN


@pytest.fixture(scope="module")
def rows(csv_file):
    with csv_file.open(encoding="utf-8", newline="") as f:
        return list(csv.DictReader(f))


def test_token_opens_to_the_csv_byte_for_byte(csv_file):
    assert Fernet(KEY).decrypt(TOKEN.read_bytes()) == csv_file.read_bytes()


def test_every_row_carries_a_readable_density(rows):
    assert len(rows) > 10_000
    for row in rows:
        population, area = int(row["population"]), float(row["area_km2"])
        # data/README.md: rows under 25,000 persons are left out; areas to 0.1 km².
        assert population >= 25_000 and re.fullmatch(r"\d+\.\d", row["area_km2"]) and area > 0
        assert len(row["iso3"]) == 3 and row["location"]
        assert row["density_per_km2"] == f"{population / area:.3f}"


# Land areas as their own statistics offices or standard references publish them, large places
# and small, with the year they are of; the tolerance allows for the rounding of the figure and,
# where the year is not a row's, for the land made or measured since.
REFERENCE_AREAS = [
    ("USA", 2021, 9_147_593, "US Census Bureau, 2010 Census land area (3,531,905 sq mi)", 0.01),
    ("CAN", 2021, 8_965_121, "Statistics Canada, 2011 Census land area", 0.02),
    ("AUS", 2021, 7_688_287, "Geoscience Australia, mainland and islands", 0.01),
    ("CAN", 2021, 8_788_702.8, "Statistics Canada, 2021 Census land area (table 98-10-0001-01)", 0.01),
    ("IND", 2021, 2_852_341, "World Bank WDI land area (FAO), less the 120,849 km² of Jammu and "
                            "Kashmir that India does not administer and the Census of India leaves "
                            "out of its densities", 0.01),
    ("IDN", 2010, 1_910_931, "BPS-Statistics Indonesia, 2010 Population Census", 0.01),
    ("IDN", 2021, 1_892_555, "World Bank WDI land area (FAO), 2021, edition with series to 2023", 0.02),
    ("FRA", 2021, 543_908, "INSEE, superficie 2021: France less the four overseas regions", 0.02),
    ("MAR", 2021, 446_550, "UN Statistics Division, surface area without Western Sahara", 0.02),
    ("BGD", 2021, 130_170, "World Bank WDI land area (FAO)", 0.02),
    ("LKA", 2021, 62_705, "Department of Census and Statistics (Sri Lanka): 65,610 km² less 2,905 km² "
                          "of inland water", 0.01),
    ("CUB", 2021, 109_886, "Cuba's area of the archipelago (island of Cuba and Isla de la Juventud "
                           "with the keys)", 0.01),
    ("GUF", 2021, 83_533.9, "INSEE, Comparateur de territoires 2021", 0.01),
    ("NLD", 2003, 33_756, "CBS (Statistics Netherlands), land area 2003", 0.02),
    ("PSE", 2021, 6_020, "PCBS: West Bank 5,655, Gaza Strip 365; the World Bank's too", 0.02),
    ("HKG", 2019, 1_111, "Planning Department, Land Utilization in Hong Kong 2019", 0.01),
    ("SGP", 2020, 728.3, "Singapore Department of Statistics, 2020", 0.01),
    ("TCA", 2021, 616, "Encyclopaedia Britannica, at high tide", 0.02),
    ("MLT", 2021, 315.1, "National Statistics Office Malta, 2021 census: 519,562 persons at 1,649 "
                         "per km²", 0.02),
    ("ABW", 2021, 180, "Central Bureau of Statistics Aruba", 0.02),
    ("LIE", 2021, 160.5, "Amt für Statistik Liechtenstein", 0.02),
    ("SMR", 2021, 61, "Republic of San Marino, official sites", 0.02),
    ("BMU", 2021, 54.35, "UK Overseas Territories Association, Bermuda", 0.02),
    ("SXM", 2021, 34, "World Bank; Pan American Health Organization", 0.05),
    ("MAC", 2019, 32.9, "DSEC (Macao Statistics and Census Service), 2019", 0.01),
    ("PYF", 2017, 3_793, "ISPF, 2017 census: emerged land of the five subdivisions", 0.02),
    ("GIB", 2021, 6.7, "The Objective (2026): a little over 6.7 km² after five decades of "
                       "reclamation", 0.05),
    ("MCO", 2021, 2, "Mairie de Monaco", 0.05),
    # Areas that the Factbook and GeoNames both get wrong, or that cover more or less than the row.
    ("TWN", 2021, 36_197, "Ministry of the Interior (Taiwan), Statistical Yearbook of Interior; "
                          "published densities of about 650 persons per km²", 0.01),
    ("COM", 2021, 1_861, "Comoros's national figure, as FAO gives it (World Bank WDI); without "
                         "Mayotte", 0.01),
    ("MYT", 2021, 374, "INSEE, Mayotte", 0.02),
    ("NOR", 2021, 365_123, "Statistics Norway, land area with Svalbard and Jan Mayen, 2017", 0.02),
    ("ARE", 2021, 71_020, "World Bank WDI land area (FAO)", 0.01),
    ("ECU", 2021, 256_370, "Ecuador with the Galápagos, as widely published (attributed to the "
                           "Instituto Geográfico Militar)", 0.01),
    ("COL", 2021, 1_109_500, "World Bank WDI land area (FAO)", 0.01),
    ("IRN", 2021, 1_628_760, "World Bank WDI land area (FAO), 2020", 0.01),
    ("SDN", 2021, 1_849_234, "World Bank WDI land area (FAO), 2020", 0.02),
    # Land made or flooded: the area of the row's own year.
    ("SGP", 1965, 581.5, "Singapore Department of Statistics, land area 1965", 0.01),
    ("SGP", 2000, 682.7, "Singapore Department of Statistics, land area 2000", 0.01),
    ("HKG", 2002, 1_103, "Planning Department, land utilization in Hong Kong, 2002", 0.01),
    ("MAC", 1957, 15.1, "DSEC, land area 1957", 0.01),
    ("MAC", 1999, 23.8, "DSEC, land area 1999", 0.01),
    ("MAC", 2005, 28.2, "DSEC, land area 2005 (the Factbook's figure too)", 0.01),
    ("MAC", 2012, 29.9, "Macao Yearbook 2013, land area 2012", 0.01),
    ("MAC", 2014, 30.3, "DSEC, land area 2014", 0.01),
    ("MAC", 2015, 30.4, "DSEC, land area 2015", 0.01),
    ("MAC", 2016, 30.5, "DSEC, Environmental Statistics 2016", 0.01),
    ("MAC", 2017, 30.8, "Macao Yearbook 2018, land area 2017", 0.01),
    ("MAC", 2018, 32.9, "DSEC, Environmental Statistics 2018: New Urban Zone A and the bridge's port "
                        "area added", 0.01),
    ("BHR", 2010, 759, "Central Informatics Organisation (Bahrain), measured area 2010", 0.01),
]

# Places whose land area changed by more than 2% within 1950-2021 (data/README.md: Areas through
# time): reclaimed land and polders add to it, a reservoir takes from it.
CHANGED = {"SGP": "grew", "HKG": "grew", "MAC": "grew", "BHR": "grew", "NLD": "grew", "KOR": "grew",
           "GHA": "shrank"}


@pytest.fixture(scope="module")
def areas(rows):
    """{iso3: {year: area}} as written."""
    out = {}
    for row in rows:
        out.setdefault(row["iso3"], {})[int(row["year"])] = float(row["area_km2"])
    return out


@pytest.mark.parametrize("iso3, year, published, source, tolerance", REFERENCE_AREAS,
                         ids=[f"{r[0]}-{r[1]}" for r in REFERENCE_AREAS])
def test_area_agrees_with_the_published_figure(areas, iso3, year, published, source, tolerance):
    area = areas[iso3][year]
    assert abs(area / published - 1) <= tolerance, f"{iso3} {year}: {area} km², published {published} km² ({source})"


def test_one_area_for_every_year_except_where_land_was_made_or_flooded(areas):
    for iso3, by_year in areas.items():
        series = [by_year[y] for y in sorted(by_year)]
        if iso3 in CHANGED:
            # The area moves one way only, and by more than the 2% that makes a place one of these.
            grew = CHANGED[iso3] == "grew"
            assert series == sorted(series, reverse=not grew), f"{iso3}: {series}"
            assert max(series) / min(series) > 1.02, f"{iso3}: {series}"
        else:
            assert len(set(series)) == 1, f"{iso3}: one area for every year, not {sorted(set(series))}"
