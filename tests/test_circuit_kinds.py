"""Entry points that take one kind of circuit refuse the others where they are given: a TypeError that is also
an AttributeError (a circuit of another kind lacks what the entry reads), naming the kind given, the kind taken
and the converter between them, before anything is run or sent."""

import asyncio

import pytest

cirq = pytest.importorskip("cirq")
qiskit = pytest.importorskip("qiskit")

from korvane.backends.backend_protocol import CircuitBuilder  # noqa: E402
from korvane.core.circuit_model import CircuitKindError  # noqa: E402

from builders.core_circuits import build  # noqa: E402
from fakes.ionq_service import VALID_KEY  # noqa: E402


def core_circuit():
    return build(2, ("H", [0]), ("CNOT", [0, 1]))


def cirq_circuit():
    q = cirq.LineQubit.range(2)
    return cirq.Circuit(cirq.H(q[0]), cirq.CNOT(*q), cirq.measure(*q, key="m"))


def qiskit_circuit():
    c = qiskit.QuantumCircuit(2, 2)
    c.h(0)
    c.cx(0, 1)
    c.measure([0, 1], [0, 1])
    return c


KINDS = {
    "core": (core_circuit, "a core circuit (korvane.core.UnifiedCircuit)"),
    "backend": (
        lambda: CircuitBuilder(2).h(0).cnot(0, 1).measure_all().build(),
        "a backend-interface circuit (korvane.backends.backend_protocol.QuantumCircuit)",
    ),
    "cirq": (cirq_circuit, "a Cirq circuit (cirq.Circuit)"),
    "qiskit": (qiskit_circuit, "a Qiskit circuit (qiskit.QuantumCircuit)"),
}

CONVERTERS = {
    ("cirq", "core"): "convert it with UnifiedCircuit.from_cirq(circuit)",
    ("qiskit", "core"): "convert it with UnifiedCircuit.from_qiskit(circuit)",
    ("core", "cirq"): "convert it with circuit.to_cirq()",
    ("qiskit", "cirq"): "convert it with UnifiedCircuit.from_qiskit(circuit).to_cirq()",
}


def qsim(c):
    from korvane.backends.qsim_simulator import QsimBackend

    return QsimBackend().execute(c, shots=10)


def lightning(c):
    from korvane.backends.lightning_simulator import LightningBackend

    return LightningBackend().execute(c, shots=10)


def cirq_ionq(c):
    from korvane.backends.cirq_ionq_bridge import CirqIonQBackend

    return CirqIonQBackend(VALID_KEY).execute_circuit(c, shots=10)


def cirq_ionq_submit(c):
    from korvane.backends.cirq_ionq_bridge import CirqIonQBackend

    return CirqIonQBackend(VALID_KEY).submit_job_async(c, shots=10)


def qiskit_ionq(c):
    from korvane.backends.qiskit_ionq_bridge import QiskitIonQBackend

    return QiskitIonQBackend(VALID_KEY).execute_circuit(c, shots=10)


def ionq_device(c):
    from korvane.backends.ionq_device import IonQQuantumBackend

    return IonQQuantumBackend(VALID_KEY).execute_circuit(c, repetitions=10)


def circuit_cache(c):
    from korvane.ml.execution_memo import QuantumCircuitCache

    return QuantumCircuitCache().get_compiled_circuit(c, "simulator")


def equal_up_to_phase(c):
    from korvane.verification.equivalence import circuits_equal_up_to_phase

    return circuits_equal_up_to_phase(c, core_circuit())


def drawing(c):
    from korvane.visualization.circuit_drawing import visualize_circuit

    return visualize_circuit(c)


def measured_in_basis(c):
    from korvane.backends.ionq_device import IonQQuantumBackend

    return IonQQuantumBackend(VALID_KEY).measure_in_basis(c, "z")


def simulator(backend):
    """A new QsimBackend or LightningBackend, its module imported when the row runs."""
    module = "qsim_simulator" if backend == "QsimBackend" else "lightning_simulator"
    return getattr(__import__(f"korvane.backends.{module}", fromlist=[backend]), backend)()


def state_vector(backend):
    return lambda c: simulator(backend).get_state_vector(c)


def expectation(backend):
    return lambda c: simulator(backend).compute_expectation(c, None)  # refused before the observable is read


def equivalence(c):
    from korvane.verification.equivalence import check_circuit_equivalence

    return check_circuit_equivalence(core_circuit(), c)


def checker(c):
    from korvane.verification.equivalence import EquivalenceChecker

    return EquivalenceChecker().check_circuit(c, core_circuit())


def identity(c):
    from korvane.verification.formal import verify_circuit_identity

    return verify_circuit_identity(c, core_circuit())


def symbolic(c):
    from korvane.verification.formal import symbolic_circuit_analysis

    return symbolic_circuit_analysis(c)


def compiler(c):
    from korvane.compiler.routing_compiler import CircuitCompiler
    from korvane.compiler.topology import create_topology

    return CircuitCompiler(create_topology("linear", n_qubits=2)).compile(c)


def compiled(c):
    from korvane.compiler.routing_compiler import compile_circuit

    return compile_circuit(c, topology_type="linear")


def via(module, call):
    """call(m, c) on korvane.<module>, imported when the row runs."""

    def run(c):
        return call(__import__(f"korvane.{module}", fromlist=["_"]), c)

    return run


def router(m):
    from korvane.backends.qsim_simulator import QsimBackend

    r = m.SmartBackendRouter()
    r.register_backend("sim", QsimBackend())
    return r


def noise(m, name):
    return getattr(m, name)(m.NoiseParameters(error_rate=0.01, t1_time=50.0, t2_time=70.0, gate_time=0.1))


def unit(c):  # an executor of the mitigators
    return 1.0


# (entry as named in the message, call, the kind it takes)
ENTRIES = [
    ("QsimBackend.execute", qsim, "core"),
    ("QsimBackend.get_state_vector", state_vector("QsimBackend"), "core"),
    ("QsimBackend.compute_expectation", expectation("QsimBackend"), "core"),
    ("LightningBackend.get_state_vector", state_vector("LightningBackend"), "core"),
    ("LightningBackend.compute_expectation", expectation("LightningBackend"), "core"),
    ("IonQQuantumBackend.measure_in_basis", measured_in_basis, "cirq"),
    ("check_circuit_equivalence", equivalence, "core"),
    ("EquivalenceChecker.check_circuit", checker, "core"),
    ("verify_circuit_identity", identity, "core"),
    ("symbolic_circuit_analysis", symbolic, "core"),
    ("CircuitCompiler.compile", compiler, "core"),
    ("LightningBackend.execute", lightning, "core"),
    ("CirqIonQBackend.execute_circuit", cirq_ionq, "backend"),
    ("CirqIonQBackend.submit_job_async", cirq_ionq_submit, "backend"),
    ("QiskitIonQBackend.execute_circuit", qiskit_ionq, "backend"),
    ("IonQQuantumBackend.execute_circuit", ionq_device, "cirq"),
    ("QuantumCircuitCache", circuit_cache, "backend"),
    ("circuits_equal_up_to_phase", equal_up_to_phase, "core"),
    ("visualize_circuit", drawing, "core"),
    ("compile_circuit", compiled, "core"),
    (
        "CircuitVisualizer.visualize",
        via("visualization.circuit_drawing", lambda m, c: m.CircuitVisualizer().visualize(c)),
        "core",
    ),
    (
        "CircuitVisualizer.export_latex",
        via("visualization.circuit_drawing", lambda m, c: m.CircuitVisualizer().export_latex(c)),
        "core",
    ),
    (
        "CircuitVisualizer.get_circuit_diagram",
        via("visualization.circuit_drawing", lambda m, c: m.CircuitVisualizer().get_circuit_diagram(c)),
        "core",
    ),
    (
        "CircuitVisualizer.compare_circuits",
        via("visualization.circuit_drawing", lambda m, c: m.CircuitVisualizer().compare_circuits(core_circuit(), c)),
        "core",
    ),
    ("CircuitComplexity", via("analysis.complexity", lambda m, c: m.CircuitComplexity(c)), "core"),
    ("compute_circuit_depth", via("analysis.complexity", lambda m, c: m.compute_circuit_depth(c)), "core"),
    ("compute_circuit_width", via("analysis.complexity", lambda m, c: m.compute_circuit_width(c)), "core"),
    ("count_gates_by_type", via("analysis.complexity", lambda m, c: m.count_gates_by_type(c)), "core"),
    ("compute_t_depth", via("analysis.complexity", lambda m, c: m.compute_t_depth(c)), "core"),
    ("compute_cnot_count", via("analysis.complexity", lambda m, c: m.compute_cnot_count(c)), "core"),
    ("StructureMetrics", via("analysis.structure_metrics", lambda m, c: m.StructureMetrics(c)), "core"),
    (
        "compute_entanglement_measure",
        via("analysis.structure_metrics", lambda m, c: m.compute_entanglement_measure(c)),
        "core",
    ),
    (
        "compute_parallelism_score",
        via("analysis.structure_metrics", lambda m, c: m.compute_parallelism_score(c)),
        "core",
    ),
    (
        "compute_critical_path_length",
        via("analysis.structure_metrics", lambda m, c: m.compute_critical_path_length(c)),
        "core",
    ),
    (
        "analyze_circuit_structure",
        via("analysis.structure_metrics", lambda m, c: m.analyze_circuit_structure(c)),
        "core",
    ),
    ("ResourceEstimator", via("analysis.cost_estimator", lambda m, c: m.ResourceEstimator(c)), "core"),
    ("estimate_resources", via("analysis.cost_estimator", lambda m, c: m.estimate_resources(c)), "core"),
    ("estimate_execution_time", via("analysis.cost_estimator", lambda m, c: m.estimate_execution_time(c)), "core"),
    ("estimate_hardware_cost", via("analysis.cost_estimator", lambda m, c: m.estimate_hardware_cost(c)), "core"),
    (
        "CircuitProfiler.profile_circuit",
        via("profiling.gate_profiler", lambda m, c: m.CircuitProfiler().profile_circuit(c)),
        "core",
    ),
    ("profile_circuit", via("profiling.gate_profiler", lambda m, c: m.profile_circuit(c)), "core"),
    (
        "PerformanceAnalyzer.analyze_circuit",
        via("profiling.bottleneck_analysis", lambda m, c: m.PerformanceAnalyzer().analyze_circuit(c)),
        "core",
    ),
    (
        "PerformanceAnalyzer.compare_circuits",
        via("profiling.bottleneck_analysis", lambda m, c: m.PerformanceAnalyzer().compare_circuits(core_circuit(), c)),
        "core",
    ),
    (
        "PerformanceAnalyzer.suggest_optimizations",
        via("profiling.bottleneck_analysis", lambda m, c: m.PerformanceAnalyzer().suggest_optimizations(c)),
        "core",
    ),
    ("analyze_performance", via("profiling.bottleneck_analysis", lambda m, c: m.analyze_performance(c)), "core"),
    (
        "OptimizationProfiler.profile_optimization",
        via(
            "profiling.optimizer_benchmarks",
            lambda m, c: m.OptimizationProfiler().profile_optimization(core_circuit(), c),
        ),
        "core",
    ),
    (
        "OptimizationProfiler.profile_optimization_with_timing",
        via(
            "profiling.optimizer_benchmarks",
            lambda m, c: m.OptimizationProfiler().profile_optimization_with_timing(c, lambda x: x),
        ),
        "core",
    ),
    (
        "OptimizationProfiler.compare_optimizations",
        via(
            "profiling.optimizer_benchmarks",
            lambda m, c: m.OptimizationProfiler().compare_optimizations(c, {"same": core_circuit()}),
        ),
        "core",
    ),
    # refused by this name before the first circuit is timed (each timing checks its own circuit too)
    (
        "OptimizationProfiler.benchmark_optimization",
        via(
            "profiling.optimizer_benchmarks",
            lambda m, c: m.OptimizationProfiler().benchmark_optimization([core_circuit(), c], lambda x: x),
        ),
        "core",
    ),
    (
        "profile_optimization",
        via("profiling.optimizer_benchmarks", lambda m, c: m.profile_optimization(c, core_circuit())),
        "core",
    ),
    ("CommutationAnalyzer", via("optimization.commutation", lambda m, c: m.CommutationAnalyzer(c)), "core"),
    ("commute_gates", via("optimization.commutation", lambda m, c: m.commute_gates(c, 0, 0)), "core"),
    ("reorder_commuting_gates", via("optimization.commutation", lambda m, c: m.reorder_commuting_gates(c)), "core"),
    ("GateFuser", via("optimization.gate_combiner", lambda m, c: m.GateFuser(c)), "core"),
    ("fuse_single_qubit_gates", via("optimization.gate_combiner", lambda m, c: m.fuse_single_qubit_gates(c)), "core"),
    ("fuse_rotation_gates", via("optimization.gate_combiner", lambda m, c: m.fuse_rotation_gates(c)), "core"),
    (
        "identify_fusion_opportunities",
        via("optimization.gate_combiner", lambda m, c: m.identify_fusion_opportunities(c)),
        "core",
    ),
    (
        "IonQNativeCompiler.compile",
        via("optimization.ionq_gate_rewriter", lambda m, c: m.IonQNativeCompiler().compile(c)),
        "cirq",
    ),
    ("TemplateOptimizer", via("optimization.pattern_rewriter", lambda m, c: m.TemplateOptimizer(c)), "core"),
    (
        "match_and_replace_templates",
        via("optimization.pattern_rewriter", lambda m, c: m.match_and_replace_templates(c)),
        "core",
    ),
    (
        "apply_peephole_optimization",
        via("optimization.pattern_rewriter", lambda m, c: m.apply_peephole_optimization(c)),
        "core",
    ),
    (
        "optimize_rotation_sequences",
        via("optimization.pattern_rewriter", lambda m, c: m.optimize_rotation_sequences(c)),
        "core",
    ),
    (
        "CircuitOptimizer.optimize",
        via("core.circuit_simplifier", lambda m, c: m.CircuitOptimizer().optimize(c)),
        "core",
    ),
    ("optimize", via("core.circuit_simplifier", lambda m, c: m.optimize(c)), "core"),
    ("CirqConverter.to_cirq", via("core.framework_bridges", lambda m, c: m.CirqConverter.to_cirq(c)), "core"),
    ("QiskitConverter.to_qiskit", via("core.framework_bridges", lambda m, c: m.QiskitConverter.to_qiskit(c)), "core"),
    (
        "IonQNativeConverter.to_ionq_native",
        via("core.framework_bridges", lambda m, c: m.IonQNativeConverter.to_ionq_native(c)),
        "core",
    ),
    (
        "ZeroNoiseExtrapolator.amplify_noise",
        via("mitigation.noise_limit_extrapolation", lambda m, c: m.ZeroNoiseExtrapolator().amplify_noise(c, 3)),
        "core",
    ),
    (
        "ZeroNoiseExtrapolator.mitigate",
        via("mitigation.noise_limit_extrapolation", lambda m, c: m.ZeroNoiseExtrapolator().mitigate(c, unit)),
        "core",
    ),
    (
        "ProbabilisticErrorCanceller.mitigate_circuit",
        via(
            "mitigation.quasi_probability_mitigation",
            lambda m, c: m.ProbabilisticErrorCanceller().mitigate_circuit(c, unit),
        ),
        "core",
    ),
    (
        "ProbabilisticErrorCanceller.mitigate",
        via("mitigation.quasi_probability_mitigation", lambda m, c: m.ProbabilisticErrorCanceller().mitigate(c, unit)),
        "core",
    ),
    (
        "AdaptivePEC.mitigate_circuit",
        via("mitigation.quasi_probability_mitigation", lambda m, c: m.AdaptivePEC().mitigate_circuit(c, unit)),
        "core",
    ),
    (
        "DepolarizingNoise.apply_to_circuit",
        via("noise.noise_channels", lambda m, c: noise(m, "DepolarizingNoise").apply_to_circuit(c)),
        "core",
    ),
    (
        "ThermalRelaxationNoise.apply_to_circuit",
        via("noise.noise_channels", lambda m, c: noise(m, "ThermalRelaxationNoise").apply_to_circuit(c)),
        "core",
    ),
    (
        "ReadoutErrorNoise.apply_to_circuit",
        via("noise.noise_channels", lambda m, c: noise(m, "ReadoutErrorNoise").apply_to_circuit(c)),
        "core",
    ),
    (
        "CompositeNoiseModel.apply_to_circuit",
        via(
            "noise.noise_channels",
            lambda m, c: m.CompositeNoiseModel([noise(m, "PhaseDampingNoise")]).apply_to_circuit(c),
        ),
        "core",
    ),
    ("GateDecomposer.decompose", via("compiler.gate_lowering", lambda m, c: m.GateDecomposer().decompose(c)), "core"),
    ("decompose_to_native_gates", via("compiler.gate_lowering", lambda m, c: m.decompose_to_native_gates(c)), "core"),
    ("CircuitComplexity.analyze", via("routing.backend_selector", lambda m, c: m.CircuitComplexity.analyze(c)), "core"),
    (
        "SmartBackendRouter.score_backend",
        via("routing.backend_selector", lambda m, c: router(m).score_backend("sim", c)),
        "core",
    ),
    (
        "SmartBackendRouter.select_backend",
        via("routing.backend_selector", lambda m, c: router(m).select_backend(c)),
        "core",
    ),
    (
        "SmartBackendRouter.execute_with_fallback",
        via("routing.backend_selector", lambda m, c: router(m).execute_with_fallback(c, shots=10)),
        "core",
    ),
    (
        "swap_test_fidelity",
        via("kernels.overlap_kernel", lambda m, c: m.swap_test_fidelity(core_circuit(), c, n_shots=10)),
        "core",
    ),
    (
        "quantum_fisher_information",
        via("kernels.overlap_kernel", lambda m, c: m.quantum_fisher_information(c, 0)),
        "core",
    ),
]
CASES = [(entry, call, taken, given) for entry, call, taken in ENTRIES for given in KINDS if given != taken]


@pytest.mark.parametrize("entry, call, taken, given", CASES, ids=[f"{c[0]}: {c[3]}" for c in CASES])
def test_a_circuit_of_another_kind_is_refused_by_name(ionq_service, entry, call, taken, given):
    with pytest.raises(CircuitKindError) as e:
        result = call(KINDS[given][0]())
        if hasattr(result, "__await__"):  # a coroutine: the check runs when it is awaited

            async def wait():
                return await result

            asyncio.run(wait())
    assert isinstance(e.value, TypeError) and isinstance(e.value, AttributeError)
    converter = CONVERTERS.get((given, taken), "no converter makes one from the other")
    assert str(e.value) == f"{entry} takes {KINDS[taken][1]}, not {KINDS[given][1]}; {converter}"
    assert ionq_service.requests == []  # the IonQ adapters refuse it before anything is sent


# the IonQ adapters would reach for the service; an expectation needs an observable, the Fisher information an
# angle
LOCAL = [
    e
    for e in ENTRIES
    if not e[0].startswith(("CirqIonQ", "QiskitIonQ", "IonQQuantum"))
    and "expectation" not in e[0]
    and e[0] != "quantum_fisher_information"
]


@pytest.mark.parametrize("entry, call, taken", LOCAL, ids=[e[0] for e in LOCAL])
def test_the_kind_an_entry_takes_passes_its_check(entry, call, taken):
    call(KINDS[taken][0]())
